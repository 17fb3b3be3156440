/*
 * Uploads one file to the service in chunks, each POSTed as a multipart/related SOAP 1.2 message
 * whose root part carries the call parameters and token and whose second part carries the chunk's
 * raw bytes through an XOP include. Execute first makes sure the server object is logged in, then
 * calls SendChunk for each window of the file starting at StartOffset; SendChunk builds the
 * message with BuildMessage, performs the request and reads the answer with ReadUploadResult. The
 * answer's status decides whether to advance, restart from zero, retry, skip or stop. ChunkStart
 * and EnvelopeSize are shared with the write-progress callback, which turns bytes written into a
 * position in the whole file.
 */
#include "server/UploadUnit.h"

#include <openssl/rand.h>

#include <chrono>
#include <thread>

#include "core/LogUnit.h"
#include "core/TranslatorExU.h"
#include "platform/Dispatcher.h"
#include "platform/Unicode.h"
#include "protocol/ProtocolU.h"
#include "server/StreamU.h"
#include "protocol/XMLU.h"

namespace varnel {

namespace {

// Content-ID of the root (SOAP) part; ContentType's start parameter names the same value.
const std::string kStart = std::string("http://") + kContentIdDomain + "/0";
// Content-ID of the binary part that the envelope's xop:Include points at.
const std::string kPart = std::string("http://") + kContentIdDomain + "/1/634221475308161570";

std::string PartEncoded() {
  std::string out;
  for (char c : kPart) out += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
  return out;
}

// 16 random bytes shaped as a UUID; the result is also the message's MessageID (prefixed with
// "urn:"), so one value serves both.
std::string NewBoundary() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // "uuid:" plus 36 characters plus the terminator is 42 bytes, within the 64 here.
  char text[64];
  std::snprintf(text, sizeof text, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Each entry becomes a CR LF terminated line; an empty entry yields a bare CR LF, which MIME needs
// before each boundary and between part headers and body.
std::unique_ptr<TMemoryStream> Lines(std::initializer_list<std::string> lines) {
  auto m = std::make_unique<TMemoryStream>();
  for (const auto& l : lines) {
    std::string line = l + "\r\n";
    m->Write(line.data(), static_cast<int64_t>(line.size()));
  }
  return m;
}

}  // namespace

// The start parameter must match the root part's Content-ID header, or the receiver cannot find
// the SOAP envelope.
std::string TVLServerUploadThread::ContentType(const std::string& boundary) {
  return "multipart/related; type=\"application/xop+xml\";start=\"<" + kStart + ">\";boundary=\"" + boundary +
         "\";start-info=\"application/soap+xml\"";
}

// Returns head, a window of n file bytes from offset, and tail as one stream; envelopeSize
// receives every byte that is not file data, so the whole message is envelopeSize + n bytes.
std::unique_ptr<TAssembledStream> TVLServerUploadThread::BuildMessage(
    const std::string& boundary, const std::string& cu, const std::string& token, const std::string& baseUrl,
    TStream& file, int64_t offset, int64_t n, int64_t& envelopeSize) {
  const std::string ns = kServiceNamespace;
  auto head = Lines({
      "",
      "--" + boundary,
      "Content-ID: <" + kStart + ">",
      "Content-Transfer-Encoding: 8bit",
      "Content-Type: application/xop+xml;charset=utf-8;type=\"application/soap+xml\"",
      "",
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:a=\"http://www.w3.org/2005/08/addressing\">",
      "<s:Header>",
      "<a:Action s:mustUnderstand=\"1\">" + ns + "Iupl/UploadFile</a:Action>",
      "<h:CU xmlns:h=\"" + ns + "\">" + XMLEscape(cu, false) + "</h:CU>",
      "<h:Token xmlns:h=\"" + ns + "\">" + XMLEscape(token, false) + "</h:Token>",
      "<a:MessageID>urn:" + boundary + "</a:MessageID>",
      "<a:ReplyTo>",
      "<a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address>",
      "</a:ReplyTo>",
      "<a:To s:mustUnderstand=\"1\">" + baseUrl + "api/upl_d.svc</a:To>",
      "</s:Header>",
      "<s:Body>",
      "<UplPars xmlns=\"" + ns + "\">",
      "<Data>",
      "<xop:Include href=\"cid:" + PartEncoded() + "\" xmlns:xop=\"http://www.w3.org/2004/08/xop/include\"/>",
      "</Data>",
      "</UplPars>",
      "</s:Body>",
      "</s:Envelope>",
      "",
      "--" + boundary,
      "Content-ID: <" + kPart + ">",
      "Content-Transfer-Encoding: binary",
      "Content-Type: application/octet-stream",
      "",
  });
  auto tail = Lines({"", "--" + boundary + "--", ""});
  // The tail's first line ends the file bytes: the CR LF before the closing boundary.
  auto message = std::make_unique<TAssembledStream>();
  // Measured before the moves below, which leave head and tail empty.
  int64_t envelope = head->Size() + tail->Size();
  message->Add(std::move(head));
  // Reads the file in place, so the chunk is never copied into memory.
  message->Add(std::make_unique<TPartialStream>(file, offset, n));
  message->Add(std::move(tail));
  envelopeSize = envelope;
  return message;
}

TVLServerUploadThread::TVLServerUploadThread(TVLServer& server, bool quiet, TChunkDone onChunkDone,
                                             TProgress onProgress, int64_t startOffset,
                                             const std::string& uploadId, TCryptURL& params, TStream& file,
                                             const std::string& url)
    : TVLServerAPIThread(server, false, quiet, url),
      StartOffset(startOffset),
      UploadId(uploadId),
      OnChunkDone(std::move(onChunkDone)),
      OnUploadProgress(std::move(onProgress)),
      file_(file) {
  // Copies the caller's parameter set by encoding and decoding it, so later SetValue calls in
  // SendChunk leave the caller's object alone.
  params_.Decode(params.Encode());
  OwnRequests = true;
  // Progress for the whole file: bytes written minus the envelope, clamped at 0, plus the chunk's
  // start. With EnvelopeSize 900, 1900 bytes written and ChunkStart 1048576, it reports 1049576.
  OnWriteWork = [this](THTTPThread&, TWorkMode mode, int64_t, int64_t written) {
    int64_t relative = std::max<int64_t>(0, written - EnvelopeSize);
    if (!OnUploadProgress) return true;
    return OnUploadProgress(mode, ChunkStart + relative, file_.Size());
  };
}

TVLServerUploadThread::~TVLServerUploadThread() { Stop(); }

void TVLServerUploadThread::Execute() {
  try {
    // position is advanced only by SendChunk, through its reference parameter.
    int64_t position = StartOffset;
    EnvelopeSize = 0;
    ChunkStart = position;
    // The default failure text; a successful or skipped chunk clears it, and an account status
    // replaces it.
    ErrorText = Translate("BackupSetCommon",
                          "An error occurred while attempting to connect to the server. Please try again later. "
                          "Please contact Support if the problem persists.");
    // Up to three log-in attempts: wait for any running log-in, stop once logged in, else ask for
    // a relogin and wait up to 3000 ms. These attempts use the same retries_ counter as failed
    // chunks.
    for (int pass = 0; pass < 3 && !ServerObject.IsLoggedIn() && !Terminated(); ++pass) {
      MainDispatcher().ProcessUntil(
          [this] { return !ServerObject.IsLoginRunning() || Terminated(); }, -1);
      if (ServerObject.IsLoggedIn()) break;
      ServerObject.RequestRelogin();
      ++retries_;
      MainDispatcher().ProcessUntil([this] { return ServerObject.IsLoggedIn() || Terminated(); },
                                    3000);
    }
    int64_t size = file_.Size();
    // An empty file still sends one chunk of size 0 at offset 0, which SendChunk marks Final.
    if (size == 0) {
      SendChunk(0, 0, position);
    } else {
      while (position < size && !Terminated()) {
        // The last chunk is what remains: with a chunk size of 1048576 and 2500000 bytes, chunks
        // start at 0, 1048576 and 2097152, the last of 402848 bytes.
        int64_t n = std::min<int64_t>(TVLServer::ChunkSize(), size - position);
        ChunkStart = position;
        if (!SendChunk(n, position, position)) break;
        // Resynchronises after SendChunk moved position, which after RestartUpload is 0.
        ChunkStart = position;
      }
    }
  } catch (const std::exception& e) {
    LogException(lcServer, e);
    Status = "ERROR";
  }
  // Reached after success, failure or an exception alike, so the owner always sees the thread
  // finish.
  SetDone();
}

// Sends n bytes at offset and answers whether Execute should go on; position changes only on
// success (to offset + n) or on RestartUpload (to 0).
bool TVLServerUploadThread::SendChunk(int64_t n, int64_t offset, int64_t& position) {
  int64_t size = file_.Size();
  params_.SetValue("BSI", ServerObject.BackupSetId());
  params_.SetValue("UploadId", UploadId);
  params_.SetValue("Offset", std::to_string(offset));
  params_.SetValue("ChunkSize", std::to_string(n));
  // Final is set only on the chunk that reaches the file's end; an empty value otherwise.
  params_.SetValue("Final", offset + n == size ? "1" : "");
  ResponseCode = 0;
  Response.clear();
  std::string boundary = NewBoundary();
  int64_t envelope = 0;
  auto message = BuildMessage(boundary, params_.Encode(), ServerObject.Token(), ServerObject.BaseURL(), file_,
                              offset, n, envelope);
  // The progress callback subtracts this while the request runs, so it is set before Perform.
  EnvelopeSize = static_cast<int32_t>(envelope);
  THTTPRequest req;
  req.Method = "POST";
  req.URL = URL;
  req.Headers = {"Content-Type: " + ContentType(boundary)};
  req.BodySize = message->Size();
  // Captures message by reference; the request is performed and finished within this call, while
  // message still exists. A read of 0 or less ends the body.
  req.BodyReader = [&message](char* buf, size_t max) {
    int64_t got = message->Read(buf, static_cast<int64_t>(max));
    return got > 0 ? static_cast<size_t>(got) : 0;
  };
  req.MaxBody = kMaxXmlAnswer;
  std::string body;
  req.Sink = [&](const char* d, size_t len) {
    body.append(d, len);
    return true;
  };
  // Progress counters restart for each chunk's request.
  WriteOffset = 0;
  WriteTotal = req.BodySize;
  bool ok = Perform(req);
  ResponseCode = req.ResponseCode;
  Response = body;
  if (!ok) NotifyWorkEnd(true, ResponseCode);
  // Runs even after a failed request, so Status reflects the HTTP failure.
  ReadUploadResult();
  // A non-200 answer stops the upload whatever its status text says.
  if (ResponseCode != 200) return false;
  if (IsStatus(Status, "CONTINUE") || IsStatus(Status, "OK") || IsStatus(Status, "OKWithRename")) {
    ErrorText.clear();
    position = offset + n;
    if (OnChunkDone) OnChunkDone(UploadId, position, size);
    return true;
  }
  if (IsStatus(Status, "Skip")) {
    ErrorText.clear();
    // A skipped file drops its upload id, and the callback gets an empty id with -1 positions.
    UploadId.clear();
    if (OnChunkDone) OnChunkDone("", -1, -1);
    return false;
  }
  if (IsStatus(Status, "RestartUpload")) {
    ++restarts_;
    position = 0;
    if (OnChunkDone) OnChunkDone(UploadId, 0, size);
    // Execute starts over from offset 0; a third restart ends the upload instead.
    return restarts_ < 3;
  }
  for (const char* word : {"AccountBlocked", "FailedPayment", "LimitReached", "FolderNotFound", "InvalidCall"}) {
    if (IsStatus(Status, word)) {
      TVLServer::MapMessage(Status, ErrorText);
      return false;
    }
  }
  // The token is no longer usable: wait for any log-in in progress, drop the token and request a
  // new log-in; this upload stops.
  if (IsStatus(Status, "Expired") || IsStatus(Status, "WrongServer")) {
    MainDispatcher().ProcessUntil([this] { return !ServerObject.IsLoginRunning(); }, -1);
    ServerObject.ClearToken();
    ServerObject.RequestRelogin();
    return false;
  }
  // Any other status retries the same chunk; the count is shared with the log-in attempts, so
  // three in all end the upload.
  return ++retries_ < 3;
}

void TVLServerUploadThread::ReadUploadResult() {
  // The default status comes from the HTTP code; it is replaced only when a 200 body holds a
  // parseable UploadFileResult.
  Status = FailedCallStatus(ResponseCode);
  if (ResponseCode != 200 || Response.empty()) return;
  auto a = Response.find("<UploadFileResult");
  auto z = Response.find("</UploadFileResult>");
  if (a == std::string::npos || z == std::string::npos || z < a) return;
  TXML xml;
  // 19 is the length of "</UploadFileResult>", so the substring keeps the closing tag.
  xml.Load(Response.substr(a, z + 19 - a));
  TXMLTag* e = xml.Root()->TagByName("UploadFileResult");
  if (!e) return;
  Status = TXMLTag::Text(e->TagByName("Status"));
  if (IsStatus(Status, "OkWithRename")) NewName = TXMLTag::Text(e->TagByName("NewName"));
  // A returned token or upload id replaces the current one; an empty value leaves it unchanged.
  if (std::string tok = TXMLTag::Text(e->TagByName("Token")); !tok.empty()) ServerObject.SetToken(tok);
  if (std::string id = TXMLTag::Text(e->TagByName("UploadId")); !id.empty()) UploadId = id;
  ServerObject.ReadApiMsg(e->TagByName("ApiMsg"));
}

}  // namespace varnel
