/*
 * Turns requests and scripted replies into flat lists of strings and moves such lists over a byte
 * stream. Write and Read handle the framing and know nothing of the contents; the Append and From
 * functions fix the order of the fields. Each Append function and its From counterpart must change
 * together, as the fields carry no names. A failing or oversized read gives no message, while a
 * message with too few fields throws.
 */
#include "http_test_wire.h"

#include <cstdint>
#include <stdexcept>

namespace zor_test::wire {
namespace {

// Read checks these limits before it allocates, so a corrupt length cannot ask for gigabytes at
// once: 65536 fields, and 268435456 bytes for one field.
constexpr std::uint32_t kMaxFields = 1u << 16;
constexpr std::uint32_t kMaxField = 256u << 20;

void PutU32(std::string& out, std::uint32_t value) {
  // Lowest byte first, whatever the machine's own order: 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool GetU32(const Stream& stream, std::uint32_t& value) {
  unsigned char bytes[4];
  if (!stream.readAll(reinterpret_cast<char*>(bytes), 4)) return false;
  value = 0;
  // Starts from the highest byte: for 2C 01 00 00 the value goes 0, 0, 1, then 256 + 44 = 300. The
  // bytes are unsigned so that 0x80 and above are not sign-extended.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return true;
}

const std::string& Field(const Message& message, std::size_t index) {
  if (index >= message.size()) throw std::runtime_error("test relay: short message");
  return message[index];
}

}  // namespace

// After nullopt the stream may stand in the middle of a message, so nothing more can be read from
// it in step.
std::optional<Message> Read(const Stream& stream) {
  std::uint32_t count = 0;
  if (!GetU32(stream, count) || count > kMaxFields) return std::nullopt;
  Message message(count);
  for (std::string& field : message) {
    std::uint32_t size = 0;
    if (!GetU32(stream, size) || size > kMaxField) return std::nullopt;
    field.resize(size);
    if (size != 0 && !stream.readAll(field.data(), size)) return std::nullopt;
  }
  return message;
}

bool Write(const Stream& stream, const Message& message) {
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(message.size()));
  for (const std::string& field : message) {
    PutU32(out, static_cast<std::uint32_t>(field.size()));
    out += field;
  }
  return stream.writeAll(out.data(), out.size());
}

void AppendRecord(Message& message, const HttpRequestRecord& record) {
  message.push_back(record.method);
  message.push_back(record.target);
  message.push_back(record.body);
  message.push_back(std::to_string(record.connection));
  // Header lines go last because their number varies: whatever follows the four fixed fields is a
  // header line.
  for (const std::string& line : record.headerLines) message.push_back(line);
}

HttpRequestRecord RecordFrom(const Message& message, std::size_t first) {
  HttpRequestRecord record;
  record.method = Field(message, first);
  record.target = Field(message, first + 1);
  record.body = Field(message, first + 2);
  record.connection = std::stoul(Field(message, first + 3));
  for (std::size_t i = first + 4; i < message.size(); ++i) record.headerLines.push_back(message[i]);
  return record;
}

void AppendReply(Message& message, const HttpScriptedReply& reply) {
  // The action travels as its enumerator's number (Respond is 0, Raw is 3), so both programs must
  // be built with the same order of enumerators.
  message.push_back(std::to_string(static_cast<int>(reply.action)));
  message.push_back(std::to_string(reply.status));
  message.push_back(reply.body);
  message.push_back(reply.raw);
  message.push_back(reply.rawRepeat);
  for (const auto& [name, value] : reply.headers) {
    message.push_back(name);
    message.push_back(value);
  }
}

HttpScriptedReply ReplyFrom(const Message& message, std::size_t first) {
  HttpScriptedReply reply;
  reply.action = static_cast<HttpScriptedReply::Action>(std::stoi(Field(message, first)));
  reply.status = std::stoi(Field(message, first + 1));
  reply.body = Field(message, first + 2);
  reply.raw = Field(message, first + 3);
  reply.rawRepeat = Field(message, first + 4);
  // Names and values alternate after the five fixed fields. With `first` 1 they start at index 6,
  // so a message of 8 strings holds one header; a last name without a value is ignored.
  for (std::size_t i = first + 5; i + 1 < message.size(); i += 2) {
    reply.headers.emplace_back(message[i], message[i + 1]);
  }
  return reply;
}

}  // namespace zor_test::wire
