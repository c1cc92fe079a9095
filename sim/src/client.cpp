// The raw pipe client: connects to the host service's pipe, sends SCSI
// requests built byte for byte as the system's pipe client builds them, and
// parses the answer as it came (RawClient).
#include "sim/client.h"

namespace kelsim {

// Keeps the raw bytes before checking anything, so a refused answer can still be inspected. A
// payload too short for the SCSI head is accepted with only the header fields filled, and bytes
// after the declared payload are ignored.
bool parse_answer(const std::vector<std::uint8_t>& msg, RawAnswer* out) {
  *out = RawAnswer{};
  out->raw = msg;
  if (msg.size() < sizeof(AnswerHeader)) return false;
  AnswerHeader h;
  std::memcpy(&h, msg.data(), sizeof(h));
  out->key = h.key;
  out->status = h.status;
  out->payload_length = h.payload_length;
  if (msg.size() < sizeof(AnswerHeader) + static_cast<std::size_t>(h.payload_length)) return false;
  if (h.payload_length >= sizeof(ScsiAnswerPayload)) {
    ScsiAnswerPayload p;
    std::memcpy(&p, msg.data() + sizeof(AnswerHeader), sizeof(p));
    out->sense_length = p.sense_length;
    out->data_in_length = p.data_in_length;
    const std::uint8_t* body = msg.data() + kScsiAnswerHeadBytes;
    // What remains for sense or data. Both lengths come from the message and are compared with it
    // before copying, which would otherwise run past the buffer.
    const std::size_t avail = h.payload_length - sizeof(ScsiAnswerPayload);
    // Sense wins: data is not extracted beside it, though data_in_length still shows what was
    // announced.
    if (p.sense_length) {
      if (p.sense_length > avail) return false;
      out->sense.assign(body, body + p.sense_length);
    } else if (p.data_in_length) {
      if (p.data_in_length > avail) return false;
      out->data.assign(body, body + p.data_in_length);
    }
  }
  return true;
}

DWORD RawClient::connect(const std::string& pipe_name) {
  return platform::connect_pipe("\\\\.\\pipe\\" + pipe_name, &conn_);
}

// Sends the bytes unchecked, so malformed requests can be sent too.
DWORD RawClient::send_raw(const std::vector<std::uint8_t>& msg) {
  if (!conn_) return ERROR_PIPE_NOT_CONNECTED;
  return conn_->write(msg.data(), msg.size());
}

// Key 0 takes the next number of the client's own counter; an explicit key leaves the counter
// alone. With outgoing data its size replaces transfer_length.
DWORD RawClient::send(const ScsiCall& c, std::uint64_t* key_used) {
  const std::uint64_t key = c.key ? c.key : next_key_++;
  if (key_used) *key_used = key;
  const bool out = !c.data_out.empty();
  auto msg = build_scsi_request(key, c.cookie, c.unmount, c.sequence, c.phase, out, c.timeout_seconds,
                                c.cdb.data(), static_cast<std::uint8_t>(c.cdb.size()), c.sense_capacity,
                                out ? c.data_out.data() : nullptr,
                                out ? static_cast<std::uint32_t>(c.data_out.size()) : c.transfer_length);
  return send_raw(msg);
}

DWORD RawClient::receive(RawAnswer* out) {
  if (!conn_) return ERROR_PIPE_NOT_CONNECTED;
  std::vector<std::uint8_t> msg;
  DWORD rc = conn_->read_message(&msg);
  if (rc != ERROR_SUCCESS) return rc;
  // Even with ERROR_INVALID_DATA, out holds the raw message.
  return parse_answer(msg, out) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Takes the next message without comparing keys, so no earlier request should still await its
// answer.
DWORD RawClient::call(const ScsiCall& c, RawAnswer* out) {
  DWORD rc = send(c);
  if (rc != ERROR_SUCCESS) return rc;
  return receive(out);
}

}  // namespace kelsim
