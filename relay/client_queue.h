// One client's outbound frames, waiting for its writer. Datagrams (RecvPacket frames) and
// control frames have byte budgets of their own, so that a flood of one never starves the
// other; a frame that does not fit its budget is refused and the caller applies its policy
// (a datagram is dropped, a reply closes the client). Control frames go out before datagrams.
// Frames handed to the writer count against the budgets until it reports them written, so the
// bytes a client holds, queued or being written, never pass the two budgets together.
//
// Not thread-safe; owned by the server core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace vorel::relay {

class ClientQueue {
 public:
  ClientQueue(size_t data_budget, size_t control_budget)
      : data_budget_(data_budget), control_budget_(control_budget) {}

  // False, and the frame is dropped, when it would take the queue past its budget.
  bool push_data(std::vector<uint8_t> frame);
  bool push_control(std::vector<uint8_t> frame);
  // The last frame a client gets (Closing): queued datagrams are dropped to make room, and the
  // frame is queued whatever the budget; nothing is accepted after it. Returns the bytes freed.
  size_t push_final(std::vector<uint8_t> frame);

  // Everything queued, control frames first, in order; the queue is empty afterwards and the
  // frames count as being written until `written()`.
  std::vector<std::vector<uint8_t>> take_all();
  // The writer finished the frames of the last take_all(). Returns the bytes released.
  size_t written();

  bool empty() const { return control_.empty() && data_.empty(); }
  bool writing() const { return writing_data_ + writing_control_ > 0; }
  bool finished() const { return finished_; }
  // Queued and being written.
  size_t data_bytes() const { return data_bytes_ + writing_data_; }
  size_t control_bytes() const { return control_bytes_ + writing_control_; }
  size_t bytes() const { return data_bytes() + control_bytes(); }

 private:
  size_t data_budget_;
  size_t control_budget_;
  std::deque<std::vector<uint8_t>> data_;
  std::deque<std::vector<uint8_t>> control_;
  size_t data_bytes_ = 0;
  size_t control_bytes_ = 0;
  size_t writing_data_ = 0;
  size_t writing_control_ = 0;
  bool finished_ = false;
};

}  // namespace vorel::relay
