/*
 * Both lookups search one map under the mutex and hand out shared pointers, so signers a caller
 * holds outlive their removal from the map.
 */
#include "core/src/lib/docs_service/signer_cache.h"

namespace vorel::docs_service {

// A hit ignores the secrets, so the ids passed must belong to them.
std::shared_ptr<const docs::WriteSigners> SignerCache::get(
    const docs::NamespaceSecret& namespace_secret, const docs::AuthorSecret& author_secret,
    const docs::NamespaceId& ns, const docs::AuthorId& author) {
  const auto id = std::make_pair(ns, author);
  {
    std::lock_guard lock(mutex_);
    if (auto it = kept_.find(id); it != kept_.end()) return it->second;
  }
  // Expanded outside the lock: two writers of a new pair may both expand, and one copy is kept.
  auto made = std::make_shared<const docs::WriteSigners>(namespace_secret, author_secret);
  std::lock_guard lock(mutex_);
  // With 64 pairs kept, this empties the map and the new pair is then alone in it.
  if (kept_.size() >= kMostKept) kept_.clear();
  // If another writer stored the pair meanwhile, try_emplace keeps and returns that copy.
  return kept_.try_emplace(id, std::move(made)).first->second;
}

std::shared_ptr<const docs::WriteSigners> SignerCache::find(const docs::NamespaceId& ns,
                                                            const docs::AuthorId& author) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(std::make_pair(ns, author));
  return it == kept_.end() ? nullptr : it->second;
}

}  // namespace vorel::docs_service
