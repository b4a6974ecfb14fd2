/*
 * Grants per-peer connection slots under one mutex; a granted Slot's destructor decrements its
 * peer's count and erases the entry when it reaches zero.
 */
#include "web_service/server/peer_connection_limit.h"

namespace quorvel {

PeerConnectionLimit::Slot::~Slot() {
    if (limit_ != nullptr) limit_->release(peer_);
}

PeerConnectionLimit::Slot PeerConnectionLimit::tryAcquire(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t& open = open_[peer];
    if (open >= max_per_peer_) {
        // With a bound of 0, operator[] just inserted this entry, so removing it keeps the map to
        // peers with a connection open.
        if (open == 0) open_.erase(peer);
        return Slot();
    }
    ++open;
    return Slot(this, peer);
}

void PeerConnectionLimit::release(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(peer);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
}

}  // namespace quorvel
