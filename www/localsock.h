// Stream sockets between processes of one machine over shared memory: two byte rings in a 16 KiB
// block, wake-ups through events kept in the same shared memory, and the peer process watched
// through a lock that it holds for as long as it lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "www/socket.h"

// One direction of a connection. Only the writer moves put, only the reader moves get; the ring
// is empty when put == get and one byte always stays free.
struct local_socket_ring {
  std::atomic<std::uint32_t> readerWaiting;  // 1 while the reader checks for data or waits
  std::atomic<std::uint32_t> writerWaiting;  // 1 while the writer checks for room or waits
  std::atomic<std::uint32_t> put;            // next write position in data, 0 to 8175
  std::atomic<std::uint32_t> get;            // next read position in data, 0 to 8175
  unsigned char data[8176];
};
static_assert(sizeof(local_socket_ring) == 8192);
static_assert(offsetof(local_socket_ring, put) == 8);
static_assert(offsetof(local_socket_ring, data) == 16);

constexpr std::uint32_t localRingDataSize = 8176;
constexpr std::size_t localRingsSize = 0x4000;  // the two rings: half 0 at 0, half 1 at 8192

// Appended behind the two rings (so the ring layout stays as it is): the four auto-reset events
// of the block's owner (futex words: 1 = signalled) and, per half, whether its writer has closed.
struct local_socket_control {
  std::atomic<std::uint32_t> events[4];
  std::atomic<std::uint32_t> closed[2];
};
constexpr std::size_t localBlockSize = localRingsSize + 64;
static_assert(sizeof(local_socket_control) <= 64);

// Identity of a live process for the local sockets: its pid and a token that its lock object
// holds. The process keeps an OFD lock on that object until it ends (also when it is killed).
struct local_process_identity {
  std::uint32_t token;
  std::uint32_t pid;
};

// Watches a peer process: alive while its lock is held and its token is unchanged.
class local_peer_watch {
 public:
  local_peer_watch() = default;
  local_peer_watch(const local_peer_watch&) = delete;
  local_peer_watch& operator=(const local_peer_watch&) = delete;
  ~local_peer_watch() { reset(); }

  // Starts watching; false (errno set) when the peer's lock object cannot be opened.
  bool watch(local_process_identity peer);
  bool watching() const { return fd >= 0; }
  bool alive() const;
  // Removes the name of a dead peer's lock object.
  void unlinkIfDead();
  void reset();

 private:
  int fd = -1;
  std::uint32_t token = 0;
  std::uint32_t pid = 0;
};

// This process's identity; creates its lock on first use (and again in a forked child).
// False (errno set) when the lock cannot be made.
bool localProcessIdentity(local_process_identity& identity);

class local_win_socket final : public socket_t {
 public:
  enum ErrorCode { ok = 0, notOpened = -1, broken = -2, timeoutExpired = -3 };

  // A listening or client end for the name (the address text); not yet opened or connected.
  explicit local_win_socket(const char* name);
  // An accepted end with its own private block; state sockOpen on success.
  local_win_socket();
  ~local_win_socket() override;

  bool open();
  bool connect(int attempts, time_t timeout);

  bool receiveText(char*, std::size_t, time_t = -1) override { return false; }
  bool sendText(const char*) override { return false; }
  int read(void* buffer, std::size_t minimum, std::size_t maximum, time_t timeout = -1) override;
  bool write(const void* buffer, std::size_t size) override;
  int readUntil(void* buffer, std::size_t minimum, std::size_t maximum, Deadline deadline) override;
  // A write that reaches its deadline fails with timeoutExpired.
  bool writeUntil(const void* buffer, std::size_t size, Deadline deadline) override;
  bool hasNoError() override { return error == ok; }
  void describeError(char* buffer, std::size_t size) override;
  std::unique_ptr<socket_t> accept() override;
  bool abortAccept() override;
  bool shutdown() override;
  bool close() override;
  std::unique_ptr<char[]> peerAddressText() override;
  int nativeHandle() override { return -1; }
  int errorCode() override { return error; }

 private:
  enum class Wait { signalled, timeout, peerDied, failed };

  // Maps a block; roles: half 0 is the receive ring of the listening or accepted end.
  bool attachBlock(void* base, int receiveHalf, const int (&eventSlots)[4]);
  void detachBlock();
  Wait waitEvent(int index, int timeoutMs);
  void signalEvent(int index);
  bool peerClosed() const;
  local_socket_control* control() const;

  local_socket_ring* receiveRing = nullptr;
  local_socket_ring* sendRing = nullptr;
  std::atomic<std::uint32_t>* events[4] = {};
  local_peer_watch peer;
  void* block = nullptr;  // the mapping: two rings, then the control area
  int receiveHalf = 0;
  int error = notOpened;
  bool listening = false;
  std::unique_ptr<char[]> name;
  char privateName[64] = {};  // an accepted end's block, named until the client has opened it
};
