/*
 * Pairs the node's host handle with the service objects the node already holds, so a client works
 * on the node's own store, gossip or engine.
 */
#include "core/src/lib/node/service_clients.h"

namespace vorel::node {

blob_service::CoreBlobsClient blobs_client(const CoreNode& node) {
  return {node.service_host(), node.blob_store(), node.blob_downloader()};
}

gossip_service::CoreGossipClient gossip_client(const CoreNode& node) {
  return {node.service_host(), node.gossip()};
}

docs_service::CoreDocsClient docs_client(const CoreNode& node) {
  return {node.service_host(), node.docs_engine()};
}

}  // namespace vorel::node
