// The development server's console: renders the state the server pushes on its event stream
// (api/events, one "state" event per change) and publishes through api/publish. Every request is
// relative to the page, so the console works under any of the server's prefixes. Text from clients
// is only ever set as text, never as markup, and what would not show as itself is shown as a mark.

const $ = (id) => document.getElementById(id);

const serverUrl = new URL('.', location.href).href.replace(/\/$/, '');
$('base-url').textContent = serverUrl;
for (const node of document.querySelectorAll('.base-url')) node.textContent = serverUrl;

// Characters that show nothing, or reorder the text around them (bidirectional controls such as
// U+202E), and control characters: a user named "admin\u202Egnp.exe" would show as
// "adminexe.png". Each is shown as a mark that names it, ⟨U+202E⟩.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\u034F\u115F\u1160\u2800\u3164\uFFA0]/gu;
// A zero-width joiner between two pictographs is part of an emoji (👩‍💻), and stays one.
const EMOJI_BEFORE = /[\p{Extended_Pictographic}\p{Emoji_Modifier}]\uFE0F?$/u;
const EMOJI_AFTER = /^\p{Extended_Pictographic}/u;

function mark(char) {
  return `⟨U+${char.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`;
}

// `text` in pieces: plain strings, and {hidden} for each character shown as a mark.
function pieces(text) {
  const result = [];
  let last = 0;
  for (const match of text.matchAll(HIDDEN)) {
    const char = match[0];
    const at = match.index;
    if (char === '\u200D' && EMOJI_BEFORE.test(text.slice(Math.max(0, at - 3), at))
      && EMOJI_AFTER.test(text.slice(at + 1, at + 3))) continue;
    if (at > last) result.push(text.slice(last, at));
    result.push({ hidden: char });
    last = at + char.length;
  }
  if (last < text.length) result.push(text.slice(last));
  return result;
}

// The text with its hidden characters as marks, for an attribute (a tooltip).
function shown(text) {
  return pieces(String(text)).map((p) => (typeof p === 'string' ? p : mark(p.hidden))).join('');
}

// Sets `node`'s content to `text` (never markup), its hidden characters as marks set apart.
function setText(node, text) {
  node.replaceChildren(...pieces(String(text)).map((p) => {
    if (typeof p === 'string') return p;
    const span = document.createElement('span');
    span.className = 'hidden-char';
    span.textContent = mark(p.hidden);
    return span;
  }));
}

function cell(row, text, title) {
  const td = row.insertCell();
  setText(td, text);
  if (title) td.title = shown(title);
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

const localFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit',
  hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short',
});

// A time in UTC as `omninotify listen` prints it (2024-05-01T12:34:56.789Z), and the same in the
// browser's time zone, with its date, for a tooltip.
function when(ms) {
  const date = new Date(ms);
  return [date.toISOString(), `local time: ${localFormat.format(date)}`];
}

// Durations keep their number and unit together (no-break spaces), so that a narrow cell breaks
// only between a time and its duration.
function since(ms) {
  const seconds = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (seconds < 60) return `${seconds}\u00a0s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}\u00a0min`;
  return `${Math.floor(seconds / 3600)}\u00a0h ${Math.floor((seconds % 3600) / 60)}\u00a0min`;
}

function until(ms) {
  const seconds = Math.max(0, Math.round((ms - Date.now()) / 1000));
  if (seconds < 60) return `${seconds}\u00a0s`;
  return `${Math.floor(seconds / 60)}\u00a0min ${seconds % 60}\u00a0s`;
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
const utf8 = new TextEncoder();

function render(state) {
  lastState = state;
  fillTable('clients', state.clients, (row, c) => {
    cell(row, String(c.id));
    cell(row, c.user);
    cell(row, c.platformID || '—');
    cell(row, c.lang || '—');
    const [time, local] = when(c.connectedAt);
    cell(row, `${time} (${since(c.connectedAt)})`, local).className = 'since';
    cell(row, c.address);
    sessionCell(row, c.session);
    const session = state.sessions.find((s) => s.id === c.session);
    if (session) {
      cell(row, describeKept(session.kept, true), `${session.kept.bytes} bytes`).className = 'kept';
    } else {
      cell(row, '—');
    }
  });
  fillTable('dropped', state.sessions.filter((s) => !s.connected), (row, s) => {
    sessionCell(row, s.id);
    cell(row, s.user);
    cell(row, s.platformID || '—');
    const [time, local] = when(s.droppedAt);
    cell(row, `${time} (${since(s.droppedAt)})`, local).className = 'since';
    cell(row, until(s.expiresAt), `at ${when(s.expiresAt)[0]}`).className = 'since';
    cell(row, describeKept(s.kept), `last number ${s.lastSeq}`).className = 'kept';
  });
  fillTable('subscriptions', state.subscriptions, (row, s) => {
    cell(row, s.token);
    cell(row, s.platformID || '—');
    cell(row, s.users.join(', '));
  });
  fillTable('log', [...state.published].reverse(), (row, p) => {
    const [time, local] = when(p.time);
    cell(row, time, local).className = 'since';
    cell(row, p.key);
    cell(row, describeTarget(p));
    cell(row, p.delivered === 1 ? '1 client' : `${p.delivered} clients`).className = 'reached';
    // payloadBytes counts the bytes of the UTF-8 text, not its UTF-16 units.
    const cut = p.payloadBytes > utf8.encode(p.payload).length ? ' …' : '';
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

function live(text, on) {
  setText($('live'), text);
  $('live').className = on ? 'live on' : 'live off';
}

function listen() {
  const events = new EventSource('api/events');
  events.addEventListener('open', () => live('live', true));
  events.addEventListener('state', (event) => render(JSON.parse(event.data)));
  events.addEventListener('error', async () => {
    if (events.readyState !== EventSource.CLOSED) {
      // A lost connection: EventSource tries again by itself.
      live('server not reachable, trying again…', false);
      return;
    }
    // Refused (too many consoles open, say): EventSource gives up, and says nothing of why.
    let why = 'the server refused live updates';
    try {
      const response = await fetch('api/events');
      if (response.ok) {
        response.body?.cancel();
      } else {
        const reply = await response.json().catch(() => ({}));
        why = `the server refused live updates (${response.status})${reply.error ? `: ${reply.error}` : ''}`;
      }
    } catch {
      why = 'server not reachable';
    }
    live(`${why}; trying again in 5 s…`, false);
    setTimeout(listen, 5000);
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
  setText(check, problem || (looksLikeJson ? 'valid JSON' : ''));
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
  setText($('publish-answer'), text);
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
    // The problem itself is shown under the payload.
    answer('Not sent: the payload is not valid JSON (see above).', false);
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
      const n = reply.reached ?? reply.delivered;
      answer(`Published ${key}: reached ${n} ${n === 1 ? 'client' : 'clients'}.`, true);
    } else {
      answer(`Refused (${response.status}): ${reply.error || response.statusText}`, false);
    }
  } catch {
    // fetch says only "Failed to fetch" when nothing answers.
    answer(`Not sent: the server at ${serverUrl} does not answer. Is omninotify-server still ` +
      'running?', false);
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
