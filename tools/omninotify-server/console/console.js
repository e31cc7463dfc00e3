// The development server's console: renders the state the server pushes on its event stream
// (api/events, one "state" event per change) and publishes through api/publish. Every request is
// relative to the page, so the console works under any of the server's prefixes. Text from clients
// is only ever set as text, never as markup.

const $ = (id) => document.getElementById(id);

const serverUrl = new URL('.', location.href).href.replace(/\/$/, '');
$('base-url').textContent = serverUrl;
for (const node of document.querySelectorAll('.base-url')) node.textContent = serverUrl;

function cell(row, text, title) {
  const td = row.insertCell();
  td.textContent = text;
  if (title) td.title = title;
  return td;
}

function fillTable(id, items, addRow) {
  const body = $(id).tBodies[0];
  body.replaceChildren();
  for (const item of items) addRow(body.insertRow(), item);
  $(id + '-count').textContent = String(items.length);
  $(id + '-empty').hidden = items.length > 0;
  $(id).hidden = items.length === 0;
}

const timeFormat = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit', minute: '2-digit', second: '2-digit',
});

function when(ms) {
  const date = new Date(ms);
  return [timeFormat.format(date), date.toISOString()];
}

function since(ms) {
  const seconds = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min`;
  return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
}

function until(ms) {
  const seconds = Math.max(0, Math.round((ms - Date.now()) / 1000));
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

// A session's name is 32 hexadecimal digits: the first 8 tell them apart on a page.
function sessionCell(row, id) {
  cell(row, id.slice(0, 8), id).className = 'session';
}

// What a session keeps for a resume: "3 (#5–7, 180 bytes)", without the bytes when `short`.
function describeKept(kept, short = false) {
  if (!kept.count) return 'nothing';
  const what = kept.count === 1 ? `#${kept.firstSeq}` : `#${kept.firstSeq}–${kept.lastSeq}`;
  return short ? `${kept.count} (${what})` : `${kept.count} (${what}, ${kept.bytes} bytes)`;
}

function describeTarget(entry) {
  let target = 'everyone';
  if (entry.token !== undefined) target = `token ${entry.token}`;
  if (entry.users !== undefined) target = entry.users.length ? entry.users.join(', ') : '(no user)';
  if (entry.platformID !== undefined) target += ` on ${entry.platformID || '(no platform)'}`;
  return target;
}

let lastState = null;

function render(state) {
  lastState = state;
  fillTable('clients', state.clients, (row, c) => {
    cell(row, String(c.id));
    cell(row, c.user);
    cell(row, c.platformID || '—');
    cell(row, c.lang || '—');
    const [time, iso] = when(c.connectedAt);
    cell(row, `${time} (${since(c.connectedAt)})`, iso).className = 'since';
    cell(row, c.address);
    sessionCell(row, c.session);
    const session = state.sessions.find((s) => s.id === c.session);
    if (session) cell(row, describeKept(session.kept, true), `${session.kept.bytes} bytes`);
    else cell(row, '—');
  });
  fillTable('dropped', state.sessions.filter((s) => !s.connected), (row, s) => {
    sessionCell(row, s.id);
    cell(row, s.user);
    cell(row, s.platformID || '—');
    const [time, iso] = when(s.droppedAt);
    cell(row, `${time} (${since(s.droppedAt)})`, iso).className = 'since';
    cell(row, until(s.expiresAt), when(s.expiresAt)[1]).className = 'since';
    cell(row, describeKept(s.kept), `last number ${s.lastSeq}`);
  });
  fillTable('subscriptions', state.subscriptions, (row, s) => {
    cell(row, s.token);
    cell(row, s.platformID || '—');
    cell(row, s.users.join(', '));
  });
  fillTable('log', [...state.published].reverse(), (row, p) => {
    const [time, iso] = when(p.time);
    cell(row, time, iso);
    cell(row, p.key);
    cell(row, describeTarget(p));
    cell(row, p.delivered === 1 ? '1 client' : `${p.delivered} clients`).className = 'reached';
    const cut = p.payloadBytes > p.payload.length ? ' …' : '';
    cell(row, p.payload + cut, `${p.payloadBytes} bytes`).className = 'payload';
  });
}

// How long each client has been connected, and how long a dropped session has left, move on
// between the server's events.
setInterval(() => {
  if (lastState && (lastState.clients.length || lastState.sessions.some((s) => !s.connected))) {
    render(lastState);
  }
}, 10000);

function listen() {
  const events = new EventSource('api/events');
  events.addEventListener('open', () => {
    $('live').textContent = 'live';
    $('live').className = 'live on';
  });
  events.addEventListener('state', (event) => render(JSON.parse(event.data)));
  events.addEventListener('error', () => {
    // EventSource tries again by itself.
    $('live').textContent = 'server not reachable, trying again…';
    $('live').className = 'live off';
  });
}

// --- The publish form ----------------------------------------------------------------------

const form = $('publish-form');
const payload = $('payload');

// The problem with a payload that looks like JSON and is not, or '' when there is none.
function payloadProblem() {
  const text = payload.value.trim();
  if (!/^[[{"]/.test(text)) return '';
  try {
    JSON.parse(text);
    return '';
  } catch (error) {
    return `looks like JSON but is not: ${error.message}`;
  }
}

function checkPayload() {
  const problem = payloadProblem();
  const check = $('payload-check');
  const looksLikeJson = /^[[{"]/.test(payload.value.trim());
  check.textContent = problem || (looksLikeJson ? 'valid JSON' : '');
  check.className = problem ? 'hint bad' : 'hint';
  payload.setAttribute('aria-invalid', problem ? 'true' : 'false');
  return problem;
}

function showTarget() {
  const target = form.elements.target.value;
  $('token-field').hidden = target !== 'token';
  $('users-field').hidden = target !== 'users';
}

function answer(text, good) {
  $('publish-answer').textContent = text;
  $('publish-answer').className = good ? 'answer good' : 'answer bad';
}

async function publish(event) {
  event.preventDefault();
  const key = $('key').value;
  if (!key) {
    answer('A key is needed.', false);
    $('key').focus();
    return;
  }
  if (checkPayload()) {
    answer('Not sent: the payload ' + payloadProblem() + '.', false);
    payload.focus();
    return;
  }
  const body = { key, payload: payload.value };
  const target = form.elements.target.value;
  if (target === 'token') {
    body.token = $('token').value;
    if (!body.token) {
      answer('A token is needed.', false);
      $('token').focus();
      return;
    }
  } else if (target === 'users') {
    body.users = $('users').value.split(/[\s,]+/).filter(Boolean);
  }
  if ($('platform').value) body.platformID = $('platform').value;

  $('publish-button').disabled = true;
  try {
    const response = await fetch('api/publish', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const reply = await response.json().catch(() => ({}));
    if (response.ok) {
      const n = reply.delivered;
      answer(`Published ${key}: delivered to ${n} ${n === 1 ? 'client' : 'clients'}.`, true);
    } else {
      answer(`Refused (${response.status}): ${reply.error || response.statusText}`, false);
    }
  } catch (error) {
    answer(`Not sent: ${error.message}`, false);
  } finally {
    $('publish-button').disabled = false;
  }
}

form.addEventListener('submit', publish);
form.addEventListener('change', showTarget);
payload.addEventListener('input', checkPayload);
payload.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) form.requestSubmit();
});
showTarget();
listen();
