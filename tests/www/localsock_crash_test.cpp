// Local shared-memory sockets whose peer process is killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/wwwtest.h"
#include "tests/common/child.h"
#include "www/localsock.h"

using namespace wwwtest;

namespace {

// The peer is killed while this end waits in read, and while it waits in write.
TEST(KillLocalSocketPeer, KilledPeerBreaksTheConnection) {
  for (bool thisEndWrites : {false, true}) {
    std::string name = uniqueName();
    auto listener = socket_t::createLocalListener(name.c_str(), 5);
    ASSERT_TRUE(listener->hasNoError());
    orvtest::ChildProcess child([&] {
      auto s = socket_t::connect(name.c_str(), socket_t::sockKindLocal, 30, 1);
      if (!s->hasNoError()) return 1;
      s->write("ready", 5);
      ::pause();  // neither reads nor writes any more
      return 0;
    });
    auto server = listener->accept();
    ASSERT_NE(server, nullptr);
    char ready[5];
    ASSERT_TRUE(readExactly(*server, reinterpret_cast<unsigned char*>(ready), 5));
    std::thread killer([&] {
      // Killed while this end waits (after its write filled the ring, or in its read).
      waitFor([&] { return server->waitingCalls() == 1; });
      child.kill();
    });
    if (thisEndWrites) {
      std::vector<char> big(100000, 'z');  // more than the ring holds: the write must wait
      EXPECT_FALSE(server->write(big.data(), big.size()));
    } else {
      char buf[16];
      EXPECT_EQ(server->read(buf, 1, sizeof buf, -1), -1);
    }
    killer.join();
    EXPECT_EQ(errorText(*server), "connection is broken") << thisEndWrites;
  }
}

}  // namespace
