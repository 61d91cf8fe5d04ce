// A document's download queue: jobs in the order they came, a bounded number of workers, a
// bounded queue that refuses past its bound, and no merging of jobs for the same content.
#include "core/src/lib/docs_service/download_queue.h"

#include <gtest/gtest.h>

#include "core/src/lib/docs_service/pending_downloads.h"

namespace vorel::docs_service {
namespace {

using Pushed = DownloadQueue::Pushed;

DownloadJob job(uint8_t id) { return {docs::Hash{id}, {net::EndpointId{id}}, nullptr}; }

// The first byte of every job's hash a worker takes, until none is left.
std::vector<uint8_t> drain(DownloadQueue& queue) {
  std::vector<uint8_t> taken;
  while (auto next = queue.next_job()) taken.push_back(next->hash[0]);
  return taken;
}

TEST(DocDownloadQueue, JobsGoInOrderToAtMostTheWorkerLimit) {
  DownloadQueue queue(8, 2);
  EXPECT_EQ(queue.push(job(1)), Pushed::kStartWorker);
  EXPECT_EQ(queue.push(job(2)), Pushed::kStartWorker);
  EXPECT_EQ(queue.push(job(3)), Pushed::kQueued);
  EXPECT_EQ(queue.workers(), 2u);

  auto first = queue.next_job();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->hash, docs::Hash{1});
  EXPECT_EQ(first->providers, std::vector<net::EndpointId>{net::EndpointId{1}});
  EXPECT_EQ(drain(queue), (std::vector<uint8_t>{2, 3}));
  // The worker that found the queue empty ended; the other one ends at its next look.
  EXPECT_EQ(queue.workers(), 1u);
  EXPECT_FALSE(queue.next_job().has_value());
  EXPECT_EQ(queue.workers(), 0u);
  EXPECT_EQ(queue.push(job(4)), Pushed::kStartWorker);
}

TEST(DocDownloadQueue, AtTheBoundAJobIsRefusedAndTheQueuedOnesStay) {
  DownloadQueue queue(3, 1);
  EXPECT_EQ(queue.push(job(1)), Pushed::kStartWorker);
  EXPECT_EQ(queue.push(job(2)), Pushed::kQueued);
  EXPECT_EQ(queue.push(job(3)), Pushed::kQueued);
  EXPECT_EQ(queue.push(job(4)), Pushed::kRefused);
  EXPECT_EQ(queue.waiting(), 3u);
  // The bound counts waiting jobs: one taken by a worker makes room.
  ASSERT_TRUE(queue.next_job().has_value());
  EXPECT_EQ(queue.push(job(5)), Pushed::kQueued);
  EXPECT_EQ(drain(queue), (std::vector<uint8_t>{2, 3, 5}));
}

TEST(DocDownloadQueue, TheEngineBoundsHoldByDefault) {
  DownloadQueue queue;
  size_t started = 0;
  for (size_t i = 0; i < kMaxQueuedDownloads; ++i) {
    const Pushed pushed = queue.push(job(static_cast<uint8_t>(i)));
    ASSERT_NE(pushed, Pushed::kRefused) << i;
    if (pushed == Pushed::kStartWorker) ++started;
  }
  EXPECT_EQ(started, kMaxConcurrentDownloads);
  EXPECT_EQ(queue.push(job(0)), Pushed::kRefused);
  EXPECT_EQ(queue.waiting(), kMaxQueuedDownloads);
}

TEST(DocDownloadQueue, ContentNamedTwiceIsQueuedTwiceWithItsRun) {
  DownloadQueue queue(8, 1);
  auto run = std::make_shared<PendingDownloads>();
  EXPECT_EQ(queue.push({docs::Hash{7}, {}, run}), Pushed::kStartWorker);
  EXPECT_EQ(queue.push({docs::Hash{7}, {}, nullptr}), Pushed::kQueued);
  EXPECT_EQ(queue.waiting(), 2u);
  auto first = queue.next_job();
  auto second = queue.next_job();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->pending, run);
  EXPECT_EQ(second->pending, nullptr);
}

}  // namespace
}  // namespace vorel::docs_service
