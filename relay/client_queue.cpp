/*
 * Moves a client's frames through byte counters: a push adds to the queued count, take_all shifts
 * that to the writing count, and written clears it, which makes room for new pushes.
 */
#include "relay/client_queue.h"

namespace vorel::relay {

bool ClientQueue::push_data(std::vector<uint8_t> frame) {
  // Comparing with the room left avoids a sum that could overflow. With a budget of 100, 60 queued
  // and 30 being written, a frame of 10 fits and one of 11 is refused.
  if (finished_ || data_bytes() > data_budget_ || frame.size() > data_budget_ - data_bytes()) {
    return false;
  }
  data_bytes_ += frame.size();
  data_.push_back(std::move(frame));
  return true;
}

bool ClientQueue::push_control(std::vector<uint8_t> frame) {
  if (finished_ || control_bytes() > control_budget_ ||
      frame.size() > control_budget_ - control_bytes()) {
    return false;
  }
  control_bytes_ += frame.size();
  control_.push_back(std::move(frame));
  return true;
}

size_t ClientQueue::push_final(std::vector<uint8_t> frame) {
  // Counts queued datagrams only; those already with the writer are released by written.
  const size_t freed = data_bytes_;
  data_.clear();
  data_bytes_ = 0;
  control_bytes_ += frame.size();
  control_.push_back(std::move(frame));
  finished_ = true;
  return freed;
}

std::vector<std::vector<uint8_t>> ClientQueue::take_all() {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(control_.size() + data_.size());
  for (auto& frame : control_) out.push_back(std::move(frame));
  for (auto& frame : data_) out.push_back(std::move(frame));
  control_.clear();
  data_.clear();
  writing_control_ += control_bytes_;
  writing_data_ += data_bytes_;
  control_bytes_ = data_bytes_ = 0;
  return out;
}

size_t ClientQueue::written() {
  const size_t released = writing_data_ + writing_control_;
  writing_data_ = writing_control_ = 0;
  return released;
}

}  // namespace vorel::relay
