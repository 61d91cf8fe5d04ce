// A subscriber's event stream: cut off when it overflows or stalls, never for having been idle.
#include "core/src/lib/docs_service/event_stream.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorel::docs_service {
namespace {

using namespace std::chrono_literals;

CoreDocEvent event(uint8_t peer) { return doc_event::NeighborUp{net::EndpointId{peer}}; }

TEST(DocEventStream, OverflowEndsTheStreamAfterTheEventsItHeld) {
  EventStream stream(3, 1h);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(stream.push(event(i)));
  EXPECT_EQ(stream.room(), 0u);
  EXPECT_FALSE(stream.push(event(3)));
  EXPECT_TRUE(stream.ended());
  EXPECT_FALSE(stream.push(event(4)));
}

TEST(DocEventStream, StalledOnlyWhileEventsWaitUntaken) {
  EventStream stream(8, 20ms);
  std::this_thread::sleep_for(30ms);  // idle with nothing to read: not stalled
  EXPECT_TRUE(stream.push(event(0)));
  EXPECT_FALSE(stream.stalled());
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(stream.stalled());
  stream.cut_off();
  EXPECT_TRUE(stream.ended());
  EXPECT_EQ(stream.room(), 0u);
}

}  // namespace
}  // namespace vorel::docs_service
