/*
 * Tests MC300 trace capture, loading and replay, each checked against exact output text or exact
 * error text. Capture tests wrap a ScriptedTransport, send output to an in-memory sink and pin the
 * clock to kAt, so whole record lines can be compared as strings. Loader tests feed inline strings
 * and fixture files and check the error texts with their record numbers. Replay tests load a trace
 * and then drive Read and Write by hand or through the wire client, checking the operation number
 * in each refusal and that a refused call consumes nothing.
 */
#include "internal/mc300/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/atomic_file.h"
#include "internal/mc300/test_util.h"
#include "internal/mc300/wire_client.h"

namespace pylar::mc300 {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ScriptedTransport;

// A fixed instant with exactly half a second of fraction: formatted it ends in .5Z, minus 500 ms
// the fraction disappears, and plus one nanosecond all nine fractional digits are kept.
const base::Time kAt =
    base::Time{} + std::chrono::seconds(1789373702) + std::chrono::milliseconds(500);

// Collects capture output in memory; once failWith is set, every Write fails with that error and
// appends nothing, which lets a test break the trace after the header has gone out.
class MemoryOutput : public TraceOutput {
 public:
  std::optional<base::Error> failWith;
  std::string text;
  base::Status Write(std::string_view data) override {
    if (failWith) return base::Fail(*failWith);
    text += data;
    return {};
  }
  // getline drops the final newline, so these lines cannot show whether the text ended with one; a
  // test checks that separately with ends_with.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Joins the fixture directory macro with a file name.
std::string Fixture(std::string_view name) {
  return std::string(PYLAR_MC300_TESTDATA) + "/" + std::string(name);
}

// mkdtemp fills in the XXXXXX in place, so the template must be a writable array; the directory
// and all it contains are removed when the object goes out of scope.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/mc300-trace-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(FormatTraceTimeTest, UtcWithTrimmedFraction) {
  EXPECT_EQ(FormatTraceTime(kAt), "2026-09-14T08:15:02.5Z");
  EXPECT_EQ(FormatTraceTime(kAt - std::chrono::milliseconds(500)), "2026-09-14T08:15:02Z");
  EXPECT_EQ(FormatTraceTime(kAt + std::chrono::nanoseconds(1)), "2026-09-14T08:15:02.500000001Z");
}

TEST(CaptureTransportTest, WritesHeaderAndRecords) {
  auto inner = std::make_shared<ScriptedTransport>();
  auto out = std::make_shared<MemoryOutput>();
  // With the clock fixed at kAt, created_at and every at field are the same known text, so the
  // expected lines below can be exact.
  auto cap = NewCaptureTransport(inner, out, 1, [] { return kAt; });
  ASSERT_TRUE(cap) << cap.error().Message();

  IoResult w = (*cap)->Write(Hex("D5 03"));
  EXPECT_EQ(w.n, 2u);
  EXPECT_FALSE(w.err);

  std::vector<std::uint8_t> buf(512);
  IoResult quiet = (*cap)->Read(buf);  // a time-out leaves no record
  EXPECT_EQ(quiet.n, 0u);

  // Three queued bytes fill part of the 512-byte buffer and become one rx record, with data_hex
  // written in lower case.
  inner->Queue(Hex("01 02 ff"));
  IoResult r = (*cap)->Read(buf);
  EXPECT_EQ(r.n, 3u);

  // A read with no bytes and an error: its record has no data_hex key, since empty values are left
  // out. The caller still gets the error text unescaped, while the record escapes it.
  inner->Queue({}, base::Error::New("read /dev/ttyUSB0: <gone> & done"));
  r = (*cap)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "read /dev/ttyUSB0: <gone> & done") << "the inner error is kept";

  // One header and three io records: the time-out read left no line.
  EXPECT_EQ(
      out->Lines(),
      (std::vector<std::string>{
          R"({"type":"header","format":"mc300-trace-v1","created_at":"2026-09-14T08:15:02.5Z","metadata":{"address":1}})",
          R"({"type":"io","direction":"tx","at":"2026-09-14T08:15:02.5Z","data_hex":"d503"})",
          R"({"type":"io","direction":"rx","at":"2026-09-14T08:15:02.5Z","data_hex":"0102ff"})",
          R"({"type":"io","direction":"rx","at":"2026-09-14T08:15:02.5Z","error":"read /dev/ttyUSB0: \u003cgone\u003e \u0026 done"})",
      }));
  EXPECT_TRUE(out->text.ends_with("\n"));

  // Close reaches the inner transport; the output is left alone because it belongs to the caller.
  ASSERT_TRUE((*cap)->Close());
  EXPECT_TRUE(inner->Closed());
}

TEST(CaptureTransportTest, FailedWriteIsRecordedWithWhatWentOut) {
  auto inner = std::make_shared<ScriptedTransport>();
  // The inner write moves 1 of 3 bytes and fails, so the record must hold only the byte that went
  // out, d5, together with the error.
  inner->WriteResult = IoResult{.n = 1, .err = base::Error::New("input/output error")};
  auto out = std::make_shared<MemoryOutput>();
  // A negative address checks that the header writes the signed value as given.
  auto cap = NewCaptureTransport(inner, out, -2, [] { return kAt; });
  ASSERT_TRUE(cap);
  IoResult w = (*cap)->Write(Hex("D5 03 00"));
  EXPECT_EQ(w.n, 1u);
  EXPECT_EQ(w.err->Message(), "input/output error");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find(R"("metadata":{"address":-2})") != std::string::npos, true) << lines[0];
  EXPECT_EQ(
      lines[1],
      R"({"type":"io","direction":"tx","at":"2026-09-14T08:15:02.5Z","data_hex":"d5","error":"input/output error"})");
}

// No clock is passed, so the default system clock is used; only the error is checked, not the
// times.
TEST(CaptureTransportTest, TraceWriteFailureReplacesTheError) {
  auto inner = std::make_shared<ScriptedTransport>();
  auto out = std::make_shared<MemoryOutput>();
  auto cap = NewCaptureTransport(inner, out, 0);
  ASSERT_TRUE(cap);
  // The header has already been written; only the record for the next Write fails.
  out->failWith = base::Error::New("disk full");
  IoResult w = (*cap)->Write(Hex("D5 03"));
  // n stays 2 because the inner write succeeded; only the error is replaced by the capture error.
  EXPECT_EQ(w.n, 2u);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Message(), "write MC300 capture: disk full");
  EXPECT_EQ(inner->Writes().size(), 1u) << "the bytes still went to the controller";
}

// Either missing pointer is rejected before anything is written; a failing output comes back as
// the header error, and no transport is returned.
TEST(NewCaptureTransportTest, Failures) {
  auto inner = std::make_shared<ScriptedTransport>();
  auto out = std::make_shared<MemoryOutput>();
  EXPECT_EQ(NewCaptureTransport(nullptr, out, 0).error().Message(),
            "capture transport and output are required");
  EXPECT_EQ(NewCaptureTransport(inner, nullptr, 0).error().Message(),
            "capture transport and output are required");
  out->failWith = base::Error::New("closed file");
  EXPECT_EQ(NewCaptureTransport(inner, out, 0).error().Message(),
            "write capture header: closed file");
}

TEST(CreateCaptureFileTest, NewFileOwnerOnlyAndNeverOverwritten) {
  TempDir dir;
  const std::string path = dir.path + "/trace.jsonl";
  auto file = CreateCaptureFile(path);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write("line\n"));
  ASSERT_TRUE((*file)->Close());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second create on the same path must fail with "file exists" and leave the first content as
  // it was, which the ReadFile check confirms.
  auto again = CreateCaptureFile(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "create capture " + path +
                                         " (existing files are never overwritten): open " + path +
                                         ": file exists");
  EXPECT_EQ(*base::ReadFile(path), "line\n");

  // A link is refused too, dangling or not, so nothing is written through it.
  const std::string target = dir.path + "/elsewhere";
  const std::string link = dir.path + "/link.jsonl";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CreateCaptureFile(link));
  // The target would have been created had the link been followed, so its absence shows that no
  // file was made through the link.
  EXPECT_FALSE(std::filesystem::exists(target));
}

// ---- loading ----

TEST(LoadReplayTest, Failures) {
  // Records are numbered with the header as 1, so the first io line is record 2 and the third line
  // is record 3.
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty", "", "read trace header: EOF"},
      {"blank", " \n\t", "read trace header: EOF"},
      {"not JSON", "hello", "read trace header: "},
      {"format v2", R"({"type":"header","format":"mc300-trace-v2","metadata":{}})",
       "unsupported MC300 trace header"},
      {"no metadata", R"({"type":"header","format":"mc300-trace-v1"})",
       "unsupported MC300 trace header"},
      {"null metadata", R"({"type":"header","format":"mc300-trace-v1","metadata":null})",
       "unsupported MC300 trace header"},
      {"first record is io",
       R"({"type":"io","direction":"tx","format":"mc300-trace-v1","metadata":{}})",
       "unsupported MC300 trace header"},
      {"address too large",
       R"({"type":"header","format":"mc300-trace-v1","metadata":{"address":2147483648}})",
       "read trace header: \"address\" is not a 32-bit integer"},
      {"type not text", R"({"type":1})", "read trace header: \"type\" is not a string"},
      {"header only", R"({"type":"header","format":"mc300-trace-v1","metadata":{"address":1}})",
       "MC300 trace contains no I/O records"},
      {"type note", R"({"type":"header","format":"mc300-trace-v1","metadata":{}}
{"type":"note","direction":"tx"})",
       "invalid trace record 2"},
      {"direction", R"({"type":"header","format":"mc300-trace-v1","metadata":{}}
{"type":"io","direction":"tx","data_hex":"00"}
{"type":"io","direction":"up"})",
       "invalid trace record 3"},
      {"bad hex", R"({"type":"header","format":"mc300-trace-v1","metadata":{}}
{"type":"io","direction":"rx","data_hex":"0g"})",
       "decode trace record 2 bytes: invalid hex digit \"g\""},
      {"odd hex", R"({"type":"header","format":"mc300-trace-v1","metadata":{}}
{"type":"io","direction":"rx","data_hex":"abc"})",
       "decode trace record 2 bytes: odd length hex string"},
      {"truncated record", R"({"type":"header","format":"mc300-trace-v1","metadata":{}}
{"type":"io","direction":"rx")",
       "decode trace record 2: "},
      {"array record", R"({"type":"header","format":"mc300-trace-v1","metadata":{}} [1])",
       "decode trace record 2: trace record is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = LoadReplay(std::string_view(c.input));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.name << ": " << got.error().Message();
    // A want that ends in ": " fixes only the prefix, because the wrapped parser text is not
    // pinned; every other want must match the whole message.
    if (!c.want.ends_with(": ")) {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// For loads that succeed the header address is compared, and for failing loads the whole message
// is compared.
TEST(LoadReplayTest, Fixtures) {
  struct Case {
    const char* file;
    std::string want;  // empty: loads
    std::int32_t address;
  } cases[] = {
      {"status_exchange.jsonl", "", 0},
      {"spaced_values.jsonl", "", -3},
      {"write_failed.jsonl", "", 0},
      {"header_only.jsonl", "MC300 trace contains no I/O records", 0},
      {"bad_hex.jsonl", "decode trace record 2 bytes: invalid hex digit \"g\"", 0},
  };
  for (const auto& c : cases) {
    std::ifstream in(Fixture(c.file));
    ASSERT_TRUE(in) << c.file;
    auto got = LoadReplay(in);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.file << ": " << got.error().Message();
      EXPECT_EQ(got->address, c.address) << c.file;
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error().Message(), c.want) << c.file;
    }
  }
}

// Metadata without an address loads as address 0, and a tx record with neither data_hex nor error
// still counts as an I/O record.
TEST(LoadReplayTest, EmptyMetadataMeansAddressZero) {
  auto got =
      LoadReplay(std::string_view(R"({"type":"header","format":"mc300-trace-v1","metadata":{}}
{"type":"io","direction":"tx"})"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->address, 0);
}

// ---- playing back ----

LoadedReplay Load(const std::string& text) {
  // Moves the loaded replay out so each test owns its transport; use it only with traces expected
  // to load.
  auto got = LoadReplay(std::string_view(text));
  EXPECT_TRUE(got) << got.error().Message();
  return std::move(*got);
}

// Address 0 and a trailing newline, so the records appended after it start on their own line.
const std::string kHeader =
    R"({"type":"header","format":"mc300-trace-v1","metadata":{"address":0}})"
    "\n";

TEST(ReplayTransportTest, LongResponseComesInBufferSizedPieces) {
  // 1200 hex digits decode to 600 bytes: a 512-byte buffer takes 512, the next read takes the
  // remaining 88, and the third read finds a tx record due at operation 2.
  const std::string hex600(1200, 'a');
  auto r = Load(kHeader + R"({"type":"io","direction":"rx","data_hex":")" + hex600 +
                R"("}
{"type":"io","direction":"tx","data_hex":"01"})");
  std::vector<std::uint8_t> buf(512);
  IoResult a = r.transport->Read(buf);
  EXPECT_EQ(a.n, 512u);
  EXPECT_FALSE(a.err);
  IoResult b = r.transport->Read(buf);
  EXPECT_EQ(b.n, 88u);
  EXPECT_FALSE(b.err);
  IoResult c = r.transport->Read(buf);
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.err->Message(), "replay expected no response at operation 2");
  // The refused Read consumed nothing, so the tx record is still next and this write matches it.
  EXPECT_FALSE(r.transport->Write(Hex("01")).err);
}

TEST(ReplayTransportTest, MismatchesConsumeNothing) {
  auto r = Load(kHeader + R"({"type":"io","direction":"tx","data_hex":"d50300"}
{"type":"io","direction":"rx","data_hex":"aabbcc"}
{"type":"io","direction":"rx","error":"EOF"})");
  auto& t = *r.transport;
  // Repeating the same wrong write fails the same way, which shows that the refusal left the
  // replay on operation 1.
  for (int i = 0; i < 2; ++i) {
    IoResult w = t.Write(Hex("d5 03 01"));
    ASSERT_TRUE(w.err);
    EXPECT_EQ(w.err->Message(), "replay request mismatch at operation 1");
  }
  // A shorter or a longer frame is refused as well, because a tx record without an error must
  // equal the write exactly.
  EXPECT_EQ(t.Write(Hex("d5 03")).err->Message(), "replay request mismatch at operation 1");
  EXPECT_EQ(t.Write(Hex("d5 03 00 00")).err->Message(), "replay request mismatch at operation 1");
  std::vector<std::uint8_t> buf(512);
  // Reading while a request is due is a separate refusal, still at operation 1.
  EXPECT_EQ(t.Read(buf).err->Message(), "replay expected no response at operation 1");

  IoResult w = t.Write(Hex("d5 03 00"));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 3u);

  // A 2-byte buffer takes aa bb and leaves the record part-read, so a write now is refused at
  // operation 2.
  std::vector<std::uint8_t> small(2);
  IoResult part = t.Read(small);
  EXPECT_EQ(part.n, 2u);
  EXPECT_EQ(t.Write(Hex("d5 03 00")).err->Message(), "replay expected no request at operation 2");
  // The last byte, cc, finishes record 2 and moves the replay on to record 3.
  part = t.Read(small);
  EXPECT_EQ(part.n, 1u);
  EXPECT_EQ(small[0], 0xcc);

  IoResult eof = t.Read(buf);  // a record without bytes: nothing and its error
  EXPECT_EQ(eof.n, 0u);
  ASSERT_TRUE(eof.err);
  EXPECT_EQ(eof.err->Message(), "EOF");

  // All three records are used up, so both directions now report operation 4, one past the end.
  EXPECT_EQ(t.Read(buf).err->Message(), "replay expected no response at operation 4");
  EXPECT_EQ(t.Write(Hex("00")).err->Message(), "replay expected no request at operation 4");

  // After Close both directions fail with the shared TransportClosed error, checked here by
  // message and by Is.
  ASSERT_TRUE(t.Close());
  EXPECT_EQ(t.Read(buf).err->Message(), "mc300 serial transport closed");
  EXPECT_TRUE(t.Write(Hex("00")).err->Is(TransportClosed()));
}

// A capture of a write that failed holds what went out before the failure.
// Replaying it must fail the same way rather than report a divergence.
TEST(ReplayTransportTest, RecordedWriteFailureIsReplayed) {
  auto r = Load(kHeader +
                R"({"type":"io","direction":"tx","data_hex":"d503","error":"input/output error"}
{"type":"io","direction":"tx","data_hex":"d503","error":"input/output error"})");
  // The recorded failure matches any write that begins with d5 03, so this longer frame gets n = 2
  // and the recorded error, as the captured write did.
  IoResult w = r.transport->Write(Hex("d5 03 00 0a 08"));
  EXPECT_EQ(w.n, 2u);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Message(), "input/output error");
  // Other bytes still diverge.
  EXPECT_EQ(r.transport->Write(Hex("d5 04 00")).err->Message(),
            "replay request mismatch at operation 2");
  // A single byte does not begin with the two recorded bytes, so it is a mismatch.
  EXPECT_EQ(r.transport->Write(Hex("d5")).err->Message(), "replay request mismatch at operation 2");
}

// The client uses the trace's own address, so its frames equal the recorded requests byte for
// byte.
TEST(ReplayTransportTest, ClientReplaysARecordedExchange) {
  std::ifstream in(Fixture("status_exchange.jsonl"));
  auto loaded = LoadReplay(in);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto client = New(
      std::move(loaded->transport),
      {.Address = loaded->address, .Timeout = std::chrono::seconds(2), .Logger = base::Logger()});
  auto st = client->Status(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Temperature, (std::vector<Reading>{{21.5f, true}}));
  // The first Status used records 1 to 3; the second finds no request left and fails at operation
  // 4, prefixed by the client with "write PID 67".
  auto next = client->Status(base::Context::Background());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "write PID 67: replay expected no request at operation 4");
}

TEST(ReplayTransportTest, ClientReplaysARecordedWriteFailure) {
  // Each fixture records a failed request write; the client must get that recorded failure back,
  // so the message starts with the request prefix and never contains "mismatch".
  for (const char* file : {"write_failed.jsonl", "write_failed_empty.jsonl"}) {
    std::ifstream in(Fixture(file));
    auto loaded = LoadReplay(in);
    ASSERT_TRUE(loaded) << file << ": " << loaded.error().Message();
    auto client = New(std::move(loaded->transport), {.Logger = base::Logger()});
    auto st = client->Status(base::Context::Background());
    ASSERT_FALSE(st) << file;
    EXPECT_TRUE(st.error().Message().starts_with("write PID 67: "));
    EXPECT_EQ(st.error().Message().find("mismatch"), std::string::npos) << st.error().Message();
  }
}

TEST(ReplayTransportTest, ClientRequestsWithOtherBytesDiverge) {
  std::ifstream in(Fixture("status_exchange.jsonl"));
  auto loaded = LoadReplay(in);
  ASSERT_TRUE(loaded);
  // The fixture was recorded with address 0, so address 9 changes the request bytes and the first
  // write mismatches at operation 1.
  auto client = New(std::move(loaded->transport), {.Address = 9, .Logger = base::Logger()});
  auto st = client->Status(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write PID 67: replay request mismatch at operation 1");
}

}  // namespace
}  // namespace pylar::mc300
