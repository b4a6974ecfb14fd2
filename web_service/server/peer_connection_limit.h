#pragma once
// Counts the open connections of each client address, so that one client cannot take every
// worker of the server.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorvel {

class PeerConnectionLimit {
public:
    explicit PeerConnectionLimit(std::size_t maxPerPeer) : max_per_peer_(maxPerPeer) {}

    // One connection's place; empty when the peer had no place left. Frees it when destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : limit_(other.limit_), peer_(std::move(other.peer_)) { other.limit_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot();
        explicit operator bool() const { return limit_ != nullptr; }

    private:
        friend class PeerConnectionLimit;
        Slot(PeerConnectionLimit* limit, std::string peer) : limit_(limit), peer_(std::move(peer)) {}
        PeerConnectionLimit* limit_ = nullptr;
        std::string peer_;
    };

    Slot tryAcquire(const std::string& peer);
    // Before the first connection.
    void setMaxPerPeer(std::size_t maxPerPeer) { max_per_peer_ = maxPerPeer; }

private:
    void release(const std::string& peer);

    std::size_t max_per_peer_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> open_;  // only peers with a connection open
};

}  // namespace quorvel
