// Which of an author's entries survive the others. Every replica applies the same rules, so
// replicas that have seen the same entries keep the same ones, whatever the order of arrival.
//
// y is newer than x when (timestamp, content hash, content length) of y is greater, compared
// lexicographically; the hash decides between two writes in the same microsecond.
// y prunes x when both are of the same namespace and author, y is newer, and either both are
// values under the same key, or y is a tombstone whose key is a prefix of x's key. A value never
// prunes a tombstone: a write after a delete lives beside it, the tombstone keeps deleting what
// is older.
//
// Pruning is transitive, which is what makes the surviving set independent of order.
//
// Pure functions; any thread.
#pragma once

#include "platform/docs/entry.h"

namespace vorel::docs {

bool is_newer(const Entry& y, const Entry& x);
bool prunes(const Entry& y, const Entry& x);

}  // namespace vorel::docs
