// The server's end of one request: reads what the request names from a store and writes the
// responses (wire.h) through the caller's writer, in request order.
//
// A hash sequence's children are named by the groups of the sequence the store holds; a child
// whose hash lies in an absent group is answered "not found", like a child the store lacks, so
// that every requested child still gets exactly one response and the client can tell them apart
// by position. Listed children past the sequence's end get no response: the sequence's own size
// tells the client where the children stop.
//
// Sans-IO; as thread-safe as the store.
#pragma once

#include "platform/base/error.h"
#include "platform/blobs/encode.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/store.h"
#include "platform/blobs/wire.h"

namespace vorel::blobs {

// One blob's response: "not found" unless the store has a size for it, else the header and the
// stream of the requested groups it holds.
Status respond_blob(const Hash& hash, const RangeSet& requested, const BlobStore& store,
                    const StreamWriter& write);

// Errors: a writer or store failure; for a hash sequence (kProtocol) a length that is not a
// whole number of hashes or more than kMaxChildren, refused before anything is written.
Status respond(const Request& request, const BlobStore& store, const StreamWriter& write);

}  // namespace vorel::blobs
