// The clients of a node's content services, each over the service the node serves and the
// node itself as their host.
#pragma once

#include "core/src/lib/blob_service/blobs_client.h"
#include "core/src/lib/docs_service/docs_client.h"
#include "core/src/lib/gossip_service/gossip_client.h"
#include "core/src/lib/node/node.h"

namespace vorel::node {

blob_service::CoreBlobsClient blobs_client(const CoreNode& node);
gossip_service::CoreGossipClient gossip_client(const CoreNode& node);
docs_service::CoreDocsClient docs_client(const CoreNode& node);

}  // namespace vorel::node
