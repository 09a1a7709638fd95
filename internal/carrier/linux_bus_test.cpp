/*
 * Tests LinuxBus without I2C hardware. A socket pair stands in for the device: the test receives
 * what the bus writes on the peer end, and what it sends there is what the bus reads. An injected
 * select function records each address it is given. The last test uses an empty regular file to
 * cause read and write errors and to show the real address request failing on a descriptor that is
 * not an I2C device.
 */
#include "internal/carrier/linux_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

namespace pylar::carrier {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A bus on one end of a socket pair: the test reads what the bus wrote and
// supplies what it reads from the other end. The address selection is
// recorded instead of sent to a driver.
struct SocketRig {
  // Stays -1 if socketpair fails; bus then stays null and each test stops at ASSERT_TRUE(rig.bus).
  int peer = -1;
  std::vector<std::uint8_t> selected;
  int select_error = 0;
  std::unique_ptr<LinuxBus> bus;

  SocketRig() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    peer = fds[1];
    // The bus takes ownership of fds[0], and the lambda captures this, so the bus is usable only
    // while this rig exists.
    bus = std::make_unique<LinuxBus>(fds[0], "/dev/i2c-test", [this](int, std::uint8_t a) {
      selected.push_back(a);
      return select_error;
    });
  }
  ~SocketRig() {
    if (peer >= 0) ::close(peer);
  }
  Bytes Received() {
    std::uint8_t buf[64];
    // MSG_DONTWAIT returns at once when the bus wrote nothing, giving an empty result instead of
    // blocking; at most 64 bytes are taken.
    const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
  // Must run before the bus reads, since a read on the socket with nothing queued would block.
  void Supply(const Bytes& b) { ASSERT_EQ(::send(peer, b.data(), b.size(), 0), ssize_t(b.size())); }
};

TEST(LinuxBusTest, SelectsTheAddressBeforeEveryTransfer) {
  SocketRig rig;
  ASSERT_TRUE(rig.bus);
  const Bytes data = {0x03, 0x34};
  ASSERT_TRUE(rig.bus->Write(base::Context::Background(), 0x50, data));
  EXPECT_EQ(rig.Received(), data);

  rig.Supply({0x5A});
  const std::uint8_t cmd = 0x04;
  std::uint8_t status = 0;
  ASSERT_TRUE(rig.bus->WriteRead(base::Context::Background(), 0x55, std::span(&cmd, 1),
                                 std::span(&status, 1)));
  EXPECT_EQ(status, 0x5A);
  // The peer received only the command prefix; the status byte came from what was supplied.
  EXPECT_EQ(rig.Received(), Bytes{0x04});

  // No prefix: the read alone.
  rig.Supply({1, 2});
  std::uint8_t two[2] = {};
  ASSERT_TRUE(rig.bus->WriteRead(base::Context::Background(), 0x50, {}, two));
  EXPECT_EQ(two[1], 2);
  // An empty prefix sends nothing to the peer.
  EXPECT_TRUE(rig.Received().empty());
  EXPECT_EQ(rig.selected, (std::vector<std::uint8_t>{0x50, 0x55, 0x50}));
}

TEST(LinuxBusTest, Failures) {
  SocketRig rig;
  ASSERT_TRUE(rig.bus);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto st = rig.bus->Write(ctx, 0x50, Bytes{0});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::Canceled()));
  EXPECT_TRUE(rig.selected.empty());  // the context is looked at first

  rig.select_error = ENXIO;
  st = rig.bus->Write(base::Context::Background(), 0x0A, Bytes{0});
  ASSERT_FALSE(st);
  // The ENXIO from select is wrapped after the address, and no bytes reach the peer because the
  // write never runs.
  EXPECT_EQ(st.error().Message(), "select I2C address 0x0a: no such device or address");
  EXPECT_TRUE(rig.Received().empty());
  rig.select_error = 0;

  rig.Supply({1, 2, 3});
  std::uint8_t nine[9] = {};
  const std::uint8_t word = 0;
  // The peer offers 3 of the 9 bytes, and the single read returns only those 3.
  st = rig.bus->WriteRead(base::Context::Background(), 0x50, std::span(&word, 1), nine);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "short I2C read: 3/9");
}

TEST(LinuxBusTest, ReadAndWriteErrorsAndTheRealAddressRequest) {
  char tmpl[] = "/tmp/pylar-linuxbus-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/dev";
  // Creates an empty regular file, which can be opened but rejects the I2C address request.
  std::ofstream(path) << "";
  {
    const int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    LinuxBus bus(ro, path, [](int, std::uint8_t) { return 0; });
    auto st = bus.Write(base::Context::Background(), 0x50, Bytes{0});
    ASSERT_FALSE(st);
    // A write on a read-only descriptor fails with EBADF, and the message keeps the path.
    EXPECT_EQ(st.error().Message(), "write " + path + ": bad file descriptor");
    const std::uint8_t word = 0;
    std::uint8_t one = 0;
    st = bus.WriteRead(base::Context::Background(), 0x50, std::span(&word, 1), std::span(&one, 1));
    ASSERT_FALSE(st);
    // The prefix write fails first, so the read is never attempted.
    EXPECT_EQ(st.error().Message(), "write " + path + ": bad file descriptor");
    st = bus.WriteRead(base::Context::Background(), 0x50, {}, std::span(&one, 1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "short I2C read: 0/1");  // end of an empty file
  }
  {
    const int wo = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(wo, 0);
    LinuxBus bus(wo, path, [](int, std::uint8_t) { return 0; });
    std::uint8_t one = 0;
    auto st = bus.WriteRead(base::Context::Background(), 0x50, {}, std::span(&one, 1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "read " + path + ": bad file descriptor");
  }
  {
    // Open uses the real SelectI2cSlave, whose ioctl fails with ENOTTY on a regular file.
    auto bus = LinuxBus::Open(path);
    ASSERT_TRUE(bus) << bus.error().Message();
    auto st = (*bus)->Write(base::Context::Background(), 0x55, Bytes{0x05});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "select I2C address 0x55: inappropriate ioctl for device");
  }
  // Reached only when every assertion passed, since a failed ASSERT returns early.
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace pylar::carrier
