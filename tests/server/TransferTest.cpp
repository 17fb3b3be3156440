/*
 * Tests the server object's uploads and downloads against the reference service on loopback, and
 * the download threads against a small httplib peer of the test's own. Each TransferTest gets a
 * fresh service and a logged-in server object from the fixture. Upload streams bytes through
 * UploadFile and records what the chunk callback reports, and Download returns what ended up in
 * the local file. Faults queued on the service before a transfer (status answers, dropped
 * connections, stalls) drive the error and resume paths. The parameterised ResumeTest checks that
 * the local file ends as either the whole item or the prefix it already held.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "protocol/CryptU.h"
#include "server/DownloaderUnit.h"
#include "server/StreamU.h"
#include "server/UploadUnit.h"
#include "core/FSScanUnit.h"
#include "tests/server/ServerFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Deterministic test bytes: because 31 and 251 share no factor, the values cycle with period 251,
// so chunk boundaries at powers of two never line up with a repeat. For example, with seed 0, i =
// 9 gives 279 % 251 = 28. Other seeds give different contents of the same length.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// The TServiceFixture base is constructed before SetUp runs, so the service is already listening
// and the server object already exists when SetUp logs in.
class TransferTest : public ::testing::Test, public TServiceFixture {
 protected:
  // ASSERT here ends the test at once when the log-in fails, so no test body runs without a token.
  void SetUp() override { ASSERT_TRUE(LogIn()); }

  struct Outcome {
    std::string status;
    // These are end positions in bytes. An empty upload reports 0, and an upload the service
    // already holds reports -1.
    std::vector<int64_t> chunks;  // positions reported by OnChunkDone
    std::string uploadId;
  };

  // Writes data to up.bin, overwriting the previous call's file, then uploads it with its size and
  // MD5. Pass start and uploadId to resume an earlier upload. A progress handler that returns
  // false cancels the transfer.
  Outcome Upload(const std::string& rel, const std::string& data, int64_t start = 0,
                 const std::string& uploadId = "",
                 std::function<bool(TWorkMode, int64_t, int64_t)> progress = nullptr) {
    std::string file = home.root() + "up.bin";
    WriteFile(file, data);
    TFSFileStream stream(file, TFSFileStream::fmRead);
    Outcome out;
    auto t = server->UploadFile("DEFAULT:\\" + rel, static_cast<int64_t>(data.size()), Md5(data), 0, "", 45000.5,
                                45001.5, attrArchive, stream, start, uploadId,
                                [&](const std::string& id, int64_t pos, int64_t) {
                                  // The id is overwritten on each chunk, so after a cancelled or
                                  // broken upload it holds the id needed to resume.
                                  out.chunks.push_back(pos);
                                  out.uploadId = id;
                                },
                                progress);
    // Blocks until the task ends; only then is Status final.
    TVLServer::WaitFor(*t);
    out.status = t->Status;
    return out;
  }

  // Returns the local file's content even when the transfer failed, so callers can check what
  // stayed on disk. code is the HTTP status, or -1 when no complete answer came. requests is not
  // used.
  std::string Download(const std::string& rel, const std::string& local, int64_t offset, int32_t& code,
                       int* requests = nullptr) {
    std::string message;
    code = server->DownloadFile("DEFAULT:\\" + rel, local, nullptr, offset, message);
    (void)requests;
    return ReadFile(local);
  }
};

}  // namespace

TEST_F(TransferTest, ChunksFinalAndEmptyFiles) {
  std::string three = Pattern(3 << 20);
  Outcome o = Upload("three.bin", three);
  EXPECT_TRUE(IsStatus(o.status, "OK")) << o.status;
  // 3 MiB in 1 MiB chunks reports each chunk's end position: 1, 2 and 3 MiB.
  EXPECT_EQ(o.chunks, (std::vector<int64_t>{1 << 20, 2 << 20, 3 << 20}));
  int32_t code = 0;
  EXPECT_EQ(Download("three.bin", home.root() + "d1", 0, code), three);
  EXPECT_EQ(code, 200);

  o = Upload("one.bin", Pattern(1 << 20, 3));
  EXPECT_TRUE(IsStatus(o.status, "OK"));
  EXPECT_EQ(o.chunks, (std::vector<int64_t>{1 << 20}));
  o = Upload("empty.bin", "");
  EXPECT_TRUE(IsStatus(o.status, "OK")) << "one chunk of length 0";
  EXPECT_EQ(o.chunks, (std::vector<int64_t>{0}));
  // Same name and same content as the earlier upload: the service answers Skip, and the callback
  // gets -1 instead of a position.
  o = Upload("one.bin", Pattern(1 << 20, 3));
  EXPECT_TRUE(IsStatus(o.status, "Skip"));
  EXPECT_EQ(o.chunks, (std::vector<int64_t>{-1}));
}

TEST_F(TransferTest, ResumeRestartAndFailures) {
  std::string data = Pattern(3 << 20, 5);
  // Stop after two chunks: the progress handler cancels in the third.
  Outcome first = Upload("r.bin", data, 0, "", [](TWorkMode, int64_t pos, int64_t) { return pos < (2 << 20) + 1000; });
  ASSERT_EQ(first.chunks.size(), 2u);
  int64_t before = service->UploadBytesReceived();
  // Resuming with the id at 2 MiB sends only the last 1 MiB, which the received-bytes counter of
  // the service confirms.
  Outcome rest = Upload("r.bin", data, 2 << 20, first.uploadId);
  EXPECT_TRUE(IsStatus(rest.status, "OK")) << rest.status;
  EXPECT_EQ(rest.chunks, (std::vector<int64_t>{3 << 20})) << "one chunk from 2 MiB";
  EXPECT_EQ(service->UploadBytesReceived() - before, 1 << 20) << "no confirmed byte sent again";

  // The count makes the fault answer that many upload requests. Two RestartUpload answers are
  // retried through, while three end the upload with that status. An HTTP 500 ends it with ERROR
  // before any chunk is confirmed.
  service->AddFault("Upload", ref::TFault::Status("RestartUpload"), 2);
  Outcome twice = Upload("two.bin", Pattern(100, 1));
  EXPECT_TRUE(IsStatus(twice.status, "OK")) << "two restarts are survived";
  service->AddFault("Upload", ref::TFault::Status("RestartUpload"), 3);
  Outcome thrice = Upload("three-restarts.bin", Pattern(100, 2));
  EXPECT_TRUE(IsStatus(thrice.status, "RestartUpload")) << "the third ends it";
  service->AddFault("Upload", ref::TFault::Http(500));
  Outcome fatal = Upload("fatal.bin", Pattern(100, 3));
  EXPECT_EQ(fatal.status, "ERROR");
  EXPECT_TRUE(fatal.chunks.empty());

  // A connection dropped in the middle of the second chunk; the next upload resumes from the
  // last confirmed position without sending earlier bytes again.
  std::string big = Pattern(3 << 20, 9);
  service->AddFault("Upload", ref::TFault::Status(""), 1);  // the first chunk goes through
  // This drop hits the second chunk, cutting the connection 400000 bytes into it, so only 1 MiB is
  // confirmed.
  service->AddFault("Upload", ref::TFault::Drop(400000), 1);
  Outcome broken = Upload("big.bin", big);
  ASSERT_EQ(broken.chunks, (std::vector<int64_t>{1 << 20}));
  before = service->UploadBytesReceived();
  // Resuming from the confirmed 1 MiB of the 3 MiB item sends exactly the remaining 2 MiB.
  Outcome resumed = Upload("big.bin", big, broken.chunks.back(), broken.uploadId);
  EXPECT_TRUE(IsStatus(resumed.status, "OK")) << resumed.status;
  EXPECT_EQ(service->UploadBytesReceived() - before, 2 << 20);
  int32_t code = 0;
  EXPECT_EQ(Download("big.bin", home.root() + "big.out", 0, code), big);
}

// The payload holds CRLFs, a line that starts with "--" and high bytes, so a boundary clash or any
// altering of the payload would show. The & in the path and the angle brackets in the token test
// XML escaping of the envelope.
TEST_F(TransferTest, TheMessageReadsRightWithAnIndependentParser) {
  std::string data = "binary\r\n--not a boundary\r\n\x01\x02\xff end";
  TMemoryStream file;
  file.Write(data.data(), static_cast<int64_t>(data.size()));
  TVLCryptURL set;
  set.SetValue("Path", "DEFAULT:\\a&b");
  int64_t envelope = 0;
  std::string boundary = "uuid:11111111-2222-3333-4444-555555555555";
  auto msg = TVLServerUploadThread::BuildMessage(boundary, set.Encode(), "tok<en>", "https://h/", file, 0,
                                                 static_cast<int64_t>(data.size()), envelope);
  std::string body(static_cast<size_t>(msg->Size()), '\0');
  ASSERT_EQ(msg->Read(body.data(), msg->Size()), msg->Size());
  // envelope receives the byte count of everything in the message except the payload itself.
  EXPECT_EQ(envelope, msg->Size() - static_cast<int64_t>(data.size()));
  // A Content-Type header is put in front so that Python's email parser reads the body as a
  // complete MIME message.
  WriteFile(home.root() + "msg.bin",
            "Content-Type: " + TVLServerUploadThread::ContentType(boundary) + "\r\nMIME-Version: 1.0\r\n" + body);
  WriteFile(home.root() + "data.bin", data);
  WriteFile(home.root() + "check.py", R"(
import email, sys, urllib.parse, xml.etree.ElementTree as ET
from email import policy
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.compat32)
assert msg.get_content_type() == 'multipart/related', msg.get_content_type()
assert msg.get_param('start-info') == 'application/soap+xml'
parts = msg.get_payload()
assert len(parts) == 2, len(parts)
env, data = parts
assert env.get('Content-ID') == msg.get_param('start'), (env.get('Content-ID'), msg.get_param('start'))
root = ET.fromstring(env.get_payload(decode=True))
ns = {'s': 'http://www.w3.org/2003/05/soap-envelope', 'h': 'http://varnel.example/storage/',
      'a': 'http://www.w3.org/2005/08/addressing', 'xop': 'http://www.w3.org/2004/08/xop/include'}
assert root.find('s:Header/h:Token', ns).text == 'tok<en>'
assert root.find('s:Header/h:CU', ns).text
assert root.find('s:Header/a:To', ns).text == 'https://h/api/upl_d.svc'
href = root.find('s:Body/{http://varnel.example/storage/}UplPars/{http://varnel.example/storage/}Data/xop:Include', ns).get('href')
assert '<' + urllib.parse.unquote(href[4:]) + '>' == data.get('Content-ID'), href
assert data.get_payload(decode=True) == open(sys.argv[2], 'rb').read()
print('ok')
)");
  // Needs python3 on the PATH. The script exits 0 only when every assert passes, and its output is
  // kept for the failure message.
  std::string cmd = "python3 '" + home.root() + "check.py' '" + home.root() + "msg.bin' '" + home.root() +
                    "data.bin' > '" + home.root() + "out.txt' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(home.root() + "out.txt");
}

TEST_F(TransferTest, Downloads) {
  std::string data = Pattern(5000, 4);
  ASSERT_TRUE(IsStatus(Upload("d.bin", data).status, "OK"));
  const std::string local = home.root() + "local.bin";
  int32_t code = 0;
  // The stale text is longer than nothing, so a result equal to data shows that offset 0 truncated
  // the file before writing.
  WriteFile(local, "stale content that is longer than nothing");
  EXPECT_EQ(Download("d.bin", local, 0, code), data) << "offset 0 empties the file";
  EXPECT_EQ(code, 200);

  WriteFile(local, data.substr(0, 1200));
  // The local file holds the first 1200 bytes, so resuming at 1200 gets the rest as a 206 partial
  // answer.
  EXPECT_EQ(Download("d.bin", local, 1200, code), data);
  EXPECT_EQ(code, 206) << "resumed";

  {
    TVLCryptURL set;
    set.SetValue("BSI", server->BackupSetId());
    set.SetValue("Path", "DEFAULT:\\d.bin");
    TDownloadThread t(settings.get());
    // The same URL that DownloadFile builds: the token plus an encoded parameter set naming the
    // backup set and the path. An offset of 5000 equals the item size.
    t.Start(server->BaseURL() + "dnl.aspx?token=" + server->Token() + "&tbcu=" + set.Encode(), local, 5000);
    t.WaitFinished();
    EXPECT_EQ(t.TransferCode, 200);
    EXPECT_EQ(t.TransferResult, "Ok");
    EXPECT_EQ(t.Requests, 1) << "complete already: HEAD only, no GET";
  }

  WriteFile(local, data + "extra bytes");
  // The local file is 5000 bytes plus the 11 bytes of "extra bytes", so the offset 5011 lies past
  // the item and the download starts over.
  EXPECT_EQ(Download("d.bin", local, 5011, code), data) << "a larger local file starts over";

  std::string message;
  code = server->DownloadFile("DEFAULT:\\missing.bin", local, nullptr, 0, message);
  EXPECT_EQ(code, 404);
  EXPECT_EQ(message, "File was not found on the server.");

  // A connection dropped midway, then resumed from what arrived.
  WriteFile(local, "");
  // The service cuts the body partway through. The client reports -1 with the translated
  // communication error and keeps the bytes that arrived, so the next call resumes from the local
  // file size.
  service->AddFault("Download", ref::TFault::Drop(2000));
  code = server->DownloadFile("DEFAULT:\\d.bin", local, nullptr, 0, message);
  EXPECT_EQ(code, -1) << "a body cut short is no answer";
  EXPECT_EQ(message, Translate("CommunicationError", ""));
  int64_t got = FileSizeOf(local);
  EXPECT_LT(got, 5000);
  EXPECT_EQ(Download("d.bin", local, got, code), data);

  // Into memory.
  TDownloadStreamThread stream(settings.get());
  TMemoryStream memory;
  TVLCryptURL set;
  set.SetValue("BSI", server->BackupSetId());
  set.SetValue("Path", "DEFAULT:\\d.bin");
  // TDownloadStreamThread writes into a stream instead of a file and takes no offset.
  stream.Start(server->BaseURL() + "dnl.aspx?token=" + server->Token() + "&tbcu=" + set.Encode(), memory);
  stream.WaitFinished();
  EXPECT_EQ(memory.Data(), data);
}

TEST_F(TransferTest, ADownloadThatGoesSilentFailsAndTheNextAttemptResumes) {
  // With a 2-second stall time-out, the stall ends the download well within the 20000 ms that
  // EndsWithin allows.
  settings->SetValue("StallTimeout", "2");
  std::string data = Pattern(300000, 6);
  ASSERT_TRUE(IsStatus(Upload("s.bin", data).status, "OK"));
  const std::string local = home.root() + "s.bin";
  // The service sends 100000 bytes and then stops sending without closing the connection.
  service->AddFault("Download", ref::TFault::Stall(100000));
  int32_t code = 0;
  // EndsWithin runs the download on a thread of its own, because this thread must keep pumping the
  // main-thread dispatcher.
  EXPECT_TRUE(EndsWithin(20000, [&] { Download("s.bin", local, 0, code); })) << "no progress must end it";
  EXPECT_EQ(code, -1) << "a network error";
  int64_t got = FileSizeOf(local);
  EXPECT_EQ(got, 100000) << "what arrived stays for the resume";
  EXPECT_EQ(Download("s.bin", local, got, code), data);
  EXPECT_EQ(code, 206);
}

TEST_F(TransferTest, AStalledDownloadEndsSoonAfterItsOwnerGivesUp) {
  // The stall time-out is long; giving up must not wait for it.
  settings->SetValue("StallTimeout", "60");
  std::string data = Pattern(300000, 7);
  ASSERT_TRUE(IsStatus(Upload("g.bin", data).status, "OK"));
  const std::string local = home.root() + "g.bin";
  service->AddFault("Download", ref::TFault::Stall(100000));
  std::atomic<bool> giveUp{false};
  std::thread owner([&] {
    // The owner gives up only once the first 100000 bytes are on disk, so the file size afterwards
    // is known.
    WaitFor([&] { return FileSizeOf(local) >= 100000; });
    giveUp = true;
  });
  std::string message;
  int32_t code = 0;
  const auto start = std::chrono::steady_clock::now();
  code = server->DownloadFile("DEFAULT:\\g.bin", local,
                              [&](THTTPThread&, TWorkMode, int64_t, int64_t) { return !giveUp.load(); }, 0, message);
  const auto took = std::chrono::steady_clock::now() - start;
  owner.join();
  // The download has already ended, so releasing the stall here only frees the service's stalled
  // answer.
  service->ReleaseStalls();
  EXPECT_LT(took, std::chrono::seconds(10)) << "ended by the give-up, not the stall time-out";
  EXPECT_NE(code, 200);
  EXPECT_EQ(FileSizeOf(local), 100000) << "what arrived stays for the resume";
}

namespace {

// A download peer of the test's own (the reference service keeps to the rules): HEAD announces
// the length and range support; a ranged GET is answered as asked, with the whole item (200),
// or with a range from 0 (206 for bytes the client did not ask for); or GET answers more than
// HEAD announced.
enum class TRangeAnswer { AsAsked, WholeItem, FromZero, LongerThanAnnounced };

class TRangePeer {
 public:
  TRangePeer(const std::string& data, TRangeAnswer answer) {
    // The handler captures data and answer by copy, so it stays valid on the server thread after
    // the constructor returns. httplib also sends HEAD requests to this handler.
    server.Get("/f", [data, answer](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Accept-Ranges", "bytes");
      bool ranged = !req.ranges.empty();
      // httplib slices the content by req.ranges, so clearing them makes the body the whole item
      // whatever was asked.
      if (answer != TRangeAnswer::AsAsked) const_cast<httplib::Request&>(req).ranges.clear();
      if (ranged && answer == TRangeAnswer::FromZero) {
        res.status = 206;
        // With 5000 bytes this is "bytes 0-4999/5000": a 206 for a range that differs from the one
        // asked for.
        res.set_header("Content-Range", "bytes 0-" + std::to_string(data.size() - 1) + "/" + std::to_string(data.size()));
      }
      if (answer == TRangeAnswer::LongerThanAnnounced && req.method != "HEAD")
        return res.set_content(data + std::string(1 << 20, 'X'), "application/octet-stream");
      res.set_content(data, "application/octet-stream");
    });
    // Any free loopback port is bound first, so url() is correct before listening starts. The
    // WaitFor keeps a test from connecting too early.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    WaitFor([this] { return server.is_running(); });
  }
  ~TRangePeer() {
    // stop() makes listen_after_bind return, so the join cannot hang.
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/f"; }

  httplib::Server server;
  int port = 0;
  std::thread thread;
};

struct ResumeCase {
  const char* name;
  TRangeAnswer answer;
  size_t localBytes;  // of the item already in the local file
  int64_t offset;     // the resume point the caller gives
  bool whole;         // the file ends up as the whole item (else it keeps what it had)
  friend void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
};

class ResumeTest : public ::testing::TestWithParam<ResumeCase> {};

}  // namespace

// The local file is first given the item's first localBytes bytes. A refused answer must leave the
// file a prefix of the item, never longer than the data that is actually correct.
TEST_P(ResumeTest, TheFileOnDiskIsTheItemOrWhatItWas) {
  const ResumeCase& c = GetParam();
  TTempDir dir;
  std::string data = Pattern(5000, 7);
  TRangePeer peer(data, c.answer);
  const std::string local = dir / "f.dwn";
  WriteFile(local, data.substr(0, c.localBytes));
  TDownloadThread t(nullptr);  // a plain-http peer: no CA file needed
  t.Start(peer.url(), local, c.offset);
  t.WaitFinished();
  if (c.whole) {
    EXPECT_EQ(ReadFile(local), data);
    EXPECT_TRUE(t.TransferCode >= 200 && t.TransferCode <= 299) << t.TransferCode;
    EXPECT_EQ(t.ReadOffset, 5000);
  } else {
    std::string left = ReadFile(local);
    EXPECT_GE(left.size(), c.localBytes);
    EXPECT_EQ(left, data.substr(0, left.size())) << "nothing written where it does not belong";
    EXPECT_EQ(t.TransferCode, -1);
    EXPECT_EQ(t.TransferResult, "ERROR");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ResumeTest,
    ::testing::Values(ResumeCase{"RangeAnswered", TRangeAnswer::AsAsked, 1200, 1200, true},
                      ResumeCase{"RangeIgnoredStartsOver", TRangeAnswer::WholeItem, 1200, 1200, true},
                      ResumeCase{"PartialShorterThanTheOffsetStartsOver", TRangeAnswer::AsAsked, 1000, 3000, true},
                      ResumeCase{"AnotherRangeIsRefused", TRangeAnswer::FromZero, 1200, 1200, false},
                      ResumeCase{"LongerThanAnnouncedIsRefused", TRangeAnswer::LongerThanAnnounced, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KnownSizeDownload, SendsNoHeadAndRefusesABodyLongerThanTheSize) {
  TTempDir dir;
  std::string data = Pattern(5000, 7);
  TRangePeer peer(data, TRangeAnswer::LongerThanAnnounced);
  const std::string local = dir / "f.dwn";
  // Once with the exact size and once one byte short. In both cases the 1 MiB surplus makes the
  // body too long and the download fails.
  for (int64_t expected : {int64_t{5000}, int64_t{4999}}) {
    TDownloadThread t(nullptr);
    t.ExpectedSize = expected;
    t.Start(peer.url(), local, 0);
    t.WaitFinished();
    // With ExpectedSize set, no HEAD is sent.
    EXPECT_EQ(t.Requests, 1) << "the GET alone";
    EXPECT_EQ(t.TransferCode, -1);
    EXPECT_EQ(t.TransferResult, "ERROR");
    std::string left = ReadFile(local);
    EXPECT_LE(static_cast<int64_t>(left.size()), expected);
    EXPECT_EQ(left, data.substr(0, left.size()));
  }
}

TEST_F(TransferTest, AnErrorAnswerLeavesTheFileAsItWas) {
  const std::string local = home.root() + "kept.bin";
  WriteFile(local, "what was there");
  std::string message;
  // In contrast to the successful download at offset 0, which empties the file, a 404 must not
  // touch it.
  int32_t code = server->DownloadFile("DEFAULT:\\missing.bin", local, nullptr, 0, message, 100);
  EXPECT_EQ(code, 404);
  EXPECT_EQ(ReadFile(local), "what was there");
}

TEST_F(TransferTest, ADownloadAfterTheTokenExpiredLogsInAgain) {
  std::string data = Pattern(3000, 8);
  ASSERT_TRUE(IsStatus(Upload("e.bin", data).status, "OK"));
  std::string old = server->Token();
  // The next download's first answer is a rejected token. The server object logs in again and
  // retries, so the download still succeeds.
  service->ExpireTokens();
  int32_t code = 0;
  EXPECT_EQ(Download("e.bin", home.root() + "e.bin", 0, code), data);
  EXPECT_EQ(code, 200);
  EXPECT_NE(server->Token(), old) << "with the token of a new log-in";
}

TEST(Streams, AssembledAndPartial) {
  TMemoryStream inner;
  inner.Write("0123456789", 10);
  TAssembledStream all;
  auto a = std::make_unique<TMemoryStream>();
  a->Write("ab", 2);
  all.Add(std::move(a));
  // A window of 4 bytes from position 3 of inner, "3456", makes the assembled size 2 + 4 + 2 = 8.
  all.Add(std::make_unique<TPartialStream>(inner, 3, 4));
  auto c = std::make_unique<TMemoryStream>();
  c->Write("yz", 2);
  all.Add(std::move(c));
  EXPECT_EQ(all.Size(), 8);
  char buf[16] = {};
  EXPECT_EQ(all.Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "ab3");
  EXPECT_EQ(all.Read(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "456yz");
  // 8 - 3 = 5, so the read starts at "6", the last byte of the window, and goes on into the third
  // stream.
  EXPECT_EQ(all.Seek(-3, SEEK_END), 5);
  EXPECT_EQ(all.Read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "6y");
  TPartialStream window(inner, 8, 10);
  // Seeks are relative to the window, so 100 is clamped to 10.
  EXPECT_EQ(window.Seek(100, SEEK_SET), 10) << "clamped to the window";
}
