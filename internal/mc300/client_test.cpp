/*
 * Checks that As finds a role exactly when the concrete class derives from it: FullClient derives
 * from every role, PlainClient from none, and ManufacturingOnlyClient from ManufacturingController
 * but not BenchController. The stubs return default-built results, so only the class hierarchy is
 * under test.
 */
#include "internal/mc300/client.h"

#include <gtest/gtest.h>

namespace pylar::mc300 {
namespace {

// Offers Client only.
class PlainClient : public Client {
 public:
  // Each operation returns a default-built result; no test calls them, they only make the class
  // concrete.
  base::Status Close() override { return {}; }
  base::Result<mc300::PowerSupply> PowerSupply(const base::Context&) override { return {}; }
  base::Result<mc300::Status> Status(const base::Context&) override { return {}; }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context&) override { return {}; }
  base::Result<mc300::UserParameters> UserParameters(const base::Context&) override { return {}; }
};

// Offers every role, the way the wire client does.
class FullClient final : public PlainClient,
                         public AuxiliarySensorsReader,
                         public SmokeReader,
                         public BenchController,
                         public ReadOnlyDiagnosticCaller {
 public:
  base::Result<AuxiliarySensorReadings> AuxiliarySensors(const base::Context&) override {
    return {};
  }
  base::Result<std::vector<Reading>> Smoke(const base::Context&) override { return {}; }
  base::Status SetFanDebugSpeed(const base::Context&, std::int32_t, std::int32_t) override {
    return {};
  }
  base::Status SetHeaterRelay(const base::Context&, bool, bool) override { return {}; }
  base::Status SetPowerRelay(const base::Context&, bool, bool) override { return {}; }
  base::Status DiagnosticRead(const base::Context&, std::int32_t, const google::protobuf::Message&,
                              google::protobuf::Message*) override {
    return {};
  }
};

// Manufacturing controls without the power relay.
class ManufacturingOnlyClient final : public PlainClient, public ManufacturingController {
 public:
  base::Status SetFanDebugSpeed(const base::Context&, std::int32_t, std::int32_t) override {
    return {};
  }
  base::Status SetHeaterRelay(const base::Context&, bool, bool) override { return {}; }
};

TEST(ClientRolesTest, FoundWhenOffered) {
  FullClient full;
  Client& c = full;
  // The comparison converts &full to the role's pointer type, so equality means dynamic_cast
  // reached the very subobject the object holds for that role.
  EXPECT_EQ(As<AuxiliarySensorsReader>(c), &full);
  EXPECT_EQ(As<SmokeReader>(c), &full);
  // ManufacturingController is a virtual base of BenchController, so the object holds a single
  // ManufacturingController subobject and the cast to it is not ambiguous.
  EXPECT_EQ(As<BenchController>(c), &full);
  // A bench controller is also a manufacturing controller.
  EXPECT_EQ(As<ManufacturingController>(c), &full);
  EXPECT_EQ(As<ReadOnlyDiagnosticCaller>(c), &full);
}

TEST(ClientRolesTest, MissingWhenNotOffered) {
  PlainClient plain;
  EXPECT_EQ(As<AuxiliarySensorsReader>(plain), nullptr);
  EXPECT_EQ(As<SmokeReader>(plain), nullptr);
  // dynamic_cast on the Client reference yields null because the complete object derives from none
  // of the roles.
  EXPECT_EQ(As<ManufacturingController>(plain), nullptr);
  EXPECT_EQ(As<BenchController>(plain), nullptr);
  EXPECT_EQ(As<ReadOnlyDiagnosticCaller>(plain), nullptr);

  ManufacturingOnlyClient manufacturing;
  EXPECT_NE(As<ManufacturingController>(manufacturing), nullptr);
  // Deriving from ManufacturingController alone does not make a BenchController; the cast finds
  // only bases the object actually has.
  EXPECT_EQ(As<BenchController>(manufacturing), nullptr);
}

TEST(ClientRolesTest, SharedOwnersCastTheSameWay) {
  std::shared_ptr<Client> c = std::make_shared<FullClient>();
  std::shared_ptr<BenchController> bench = std::dynamic_pointer_cast<BenchController>(c);
  ASSERT_NE(bench, nullptr);
  // Two owners because dynamic_pointer_cast shares ownership with c: both point into one
  // FullClient.
  EXPECT_EQ(bench.use_count(), 2);
}

}  // namespace
}  // namespace pylar::mc300
