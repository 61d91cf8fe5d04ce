// The expanded keys that sign this node's writes, by document and author: expanding a key costs
// as much as a signature, and a writer signs twice per write. The ids are the keys' public
// halves, so a kept key never goes stale. Signers are only made once the store showed that it
// holds both secrets, and a store never gives a secret up, so a pair found here is writable.
// Thread safety: any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/docs/entry.h"

namespace vorel::docs_service {

class SignerCache {
 public:
  // Enough for every document and author a node writes with at once; at the bound the cache
  // starts over rather than growing.
  static constexpr size_t kMostKept = 64;

  // The signers of (namespace, author) made from these secrets, expanded on first use.
  std::shared_ptr<const docs::WriteSigners> get(const docs::NamespaceSecret& namespace_secret,
                                                const docs::AuthorSecret& author_secret,
                                                const docs::NamespaceId& ns,
                                                const docs::AuthorId& author);
  // The signers of (namespace, author) when they were made before, else null.
  std::shared_ptr<const docs::WriteSigners> find(const docs::NamespaceId& ns,
                                                 const docs::AuthorId& author);

 private:
  std::mutex mutex_;
  std::map<std::pair<docs::NamespaceId, docs::AuthorId>, std::shared_ptr<const docs::WriteSigners>>
      kept_;  // guarded by mutex_
};

}  // namespace vorel::docs_service
