// The transfer commands against a real `node` stand-in of the web server and
// against a bare listener that answers exactly what a case needs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/call.h"
#include "desk/task_pool.h"
#include "src/commands/commands.h"
#include "src/commands/os_error.h"
#include "src/file_descriptor.h"
#include "tests/fixtures/recording_sink.h"
#include "tests/fixtures/services_support.h"
#include "tests/fixtures/transfer_listener.h"
#include "tests/fixtures/transfer_standin.h"
#include "tests/fixtures/held_listener.h"
#include "tests/fixtures/unprivileged.h"

namespace twk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::TransferListener;
using testing::write_text;

// The transfers' client and queues, as the host would own them; one for
// the whole test program.
Transfers& test_transfers() {
  // Exercises the upload and download command bodies end to end: each test builds JSON args, runs
  // a body against the one Transfers returned by test_transfers(), and turns the single reply a
  // RecordingSink caught into an Outcome through outcome_of. The peers are TransferListener and
  // HeldListener, which give canned HTTP answers and record what arrived, a LoopbackListener the
  // test drives step by step, and TransferStandIn, which keeps files in a folder per server id
  // under the remote root. run() calls a body on the test thread and waits for it, while
  // start_on() hands it to a desk::TaskPool worker so that many calls overlap. One test reruns
  // this binary as a child under an address-space limit, and the child knows its role from an
  // environment variable. The static here is built on first use and shared by every test.
  static TransfersHandle transfers = make_transfers();
  return *transfers;
}

using shell_test::RecordingSink;

// What one call answered: null on success, else the rejection's text.
struct Outcome {
  // True only when the reply was a success; the default false is what outcome_of gives when no
  // reply came at all.
  bool ok = false;
  std::string text;  // the rejection text; empty on success
};

// Starts the command's task body here, as a worker of the pool would; the
// reply may come later, from another thread.
std::shared_ptr<RecordingSink> start(void (*body)(Transfers&, desk::Call), const char* command,
                                     json args) {
  // Shared because the reply may be posted from another thread after the body returns, and the
  // caller keeps waiting on this sink.
  auto sink = std::make_shared<RecordingSink>();
  body(test_transfers(),
       desk::Call(command, std::move(args), {"main", "main", "twk://localhost"}, sink));
  return sink;
}

Outcome outcome_of(const std::vector<std::pair<bool, std::string>>& replies) {
  // A failure here still lets the test go on, so the code below handles the empty case itself.
  EXPECT_EQ(replies.size(), 1u) << "exactly one reply";
  // No reply at all yields a failed Outcome with empty text, which then fails any comparison with
  // an expected message.
  if (replies.empty()) return {};
  auto [ok, text] = replies.front();
  if (ok) {
    // A success reply carries the JSON text "null", so anything else is a fault in the command.
    EXPECT_EQ(text, "null");
    return {true, ""};
  }
  // A rejection's text is a JSON string; parse() throws if it is not JSON at all, which fails the
  // test.
  json value = json::parse(text);
  EXPECT_TRUE(value.is_string()) << text;
  return {false, value.get<std::string>()};
}

// Blocks until the first reply, then reads every reply, so a second one fails the count check in
// outcome_of.
Outcome run(void (*body)(Transfers&, desk::Call), const char* command, json args) {
  auto sink = start(body, command, std::move(args));
  sink->wait();
  // A second reply would come right after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return outcome_of(sink->replies());
}

// Thin wrappers that pair each body with its command name, which also appears in decoder messages.
Outcome upload(json args) { return run(fs_upload_to_remote, "fs_upload_to_remote", std::move(args)); }
Outcome download(json args) {
  return run(fs_download_from_remote, "fs_download_from_remote", std::move(args));
}

// Defaults give the request query serverId=srv&path=%2Fin for uploads, as the hang-up test
// expects.
json upload_args(std::uint16_t port, const std::string& local_path,
                 const std::string& server_id = "srv", const std::string& remote_dir = "/in") {
  return {{"port", port}, {"serverId", server_id}, {"remoteDir", remote_dir},
          {"localPath", local_path}};
}

json download_args(std::uint16_t port, const std::string& local_path,
                   const std::string& server_id = "srv", const std::string& remote_path = "/f") {
  return {{"port", port}, {"serverId", server_id}, {"remotePath", remote_path},
          {"localPath", local_path}};
}

// Builds the exact text the decoder is expected to give for an absent key, so the tests compare
// whole messages, not prefixes.
std::string missing(const char* command, const char* key) {
  return desk::invalid_args_text(command, key,
                                 std::string("command ") + command + " missing required key " + key);
}

// Wraps a status line and body into a whole HTTP answer, with its framing left to the fixture.
std::string answer(const std::string& status_line, const std::string& body) {
  return testing::http_answer(status_line, body);
}

// ---------------------------------------------------------------- arguments

TEST(TransferTest, KeysAreDecodedInOrderAndTheFirstBadOneRejects) {
  // The listener stays silent unless a request arrives, and the last check proves that none did.
  TempDir dir;
  TransferListener listener(answer("200 OK", ""));
  std::uint16_t port = listener.port();
  std::string local = (dir / "present.txt").string();
  // The file exists and opens, so the localPath cases show that key order, not a failed open,
  // decides the rejection.
  write_text(local, "x");
  const char* up = "fs_upload_to_remote";
  const char* down = "fs_download_from_remote";
  struct Case {
    bool is_upload;
    json args;
    std::string text;
  };
  // Each case misses one key while all keys before it are present, so the reported key proves the
  // order port, serverId, remoteDir or remotePath, localPath.
  const Case cases[] = {
      // port first, even when every other key is missing too
      {true, json::object(), missing(up, "port")},
      {false, json::object(), missing(down, "port")},
      {true, {{"serverId", "s"}, {"remoteDir", "d"}, {"localPath", local}}, missing(up, "port")},
      {true, {{"port", port}}, missing(up, "serverId")},
      // a missing remoteDir rejects before the (present, openable) file is opened
      {true, {{"port", port}, {"serverId", "s"}, {"localPath", local}}, missing(up, "remoteDir")},
      {true, {{"port", port}, {"serverId", "s"}, {"remoteDir", "d"}}, missing(up, "localPath")},
      {false, {{"port", port}, {"serverId", "s"}, {"localPath", local}}, missing(down, "remotePath")},
      {false, {{"port", port}, {"serverId", "s"}, {"remotePath", "r"}}, missing(down, "localPath")},
  };
  // Upload and download share the port and serverId cases, so both bodies must decode in the same
  // order.
  for (const Case& c : cases) {
    Outcome out = c.is_upload ? upload(c.args) : download(c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.text, c.text) << c.args;
  }
  // Wrong types reject with the decoder's text for that key.
  struct Typed {
    json args;
    std::string key;
  };
  // A string port rejects before the wrong serverId is looked at; 70000 is above 65535 and -1 is
  // below 0, so neither fits the uint16 port.
  const Typed typed[] = {
      {{{"port", "3000"}, {"serverId", 1}}, "port"},
      {{{"port", 70000}}, "port"},
      {{{"port", -1}}, "port"},
      {{{"port", port}, {"serverId", nullptr}}, "serverId"},
      {{{"port", port}, {"serverId", "s"}, {"remoteDir", 5}, {"localPath", local}}, "remoteDir"},
      {{{"port", port}, {"serverId", "s"}, {"remoteDir", "d"}, {"localPath", json::object()}},
       "localPath"},
  };
  // Only the prefix is fixed; what follows the colon is the decoder's own wording and is not
  // pinned here.
  for (const Typed& t : typed) {
    Outcome out = upload(t.args);
    std::string prefix = "invalid args `" + t.key + "` for command `fs_upload_to_remote`: ";
    EXPECT_EQ(out.text.substr(0, prefix.size()), prefix) << t.args;
  }
  // Every case above failed while decoding, so any request seen would mean a body sent before
  // checking all its keys.
  EXPECT_TRUE(listener.requests().empty()) << "nothing is sent when decoding fails";
}

// ------------------------------------------------------------------- upload

TEST(TransferTest, UploadWithoutAFileNameIsABadLocalPath) {
  TransferListener listener(answer("200 OK", ""));
  // Each of these paths ends with no final name component, including "dir/.." and "/..", so the
  // upload has no name to send and rejects before opening.
  for (const char* path : {"", "/", "//", "dir/..", "..", ".", "./", "/./", "/.."}) {
    EXPECT_EQ(upload(upload_args(listener.port(), path)).text, "bad local path") << path;
  }
  // On this system a drive, a backslash or a share prefix is part of a name:
  // such a path is opened like any other, and here names no file.
  for (const char* path : {"C:\\", "C:/", "C:", "\\", "dir\\..", "\\\\server\\share\\",
                           "\\\\?\\C:\\"}) {
    // These reach open(), which finds no such file in the test's working directory and gives
    // ENOENT.
    EXPECT_EQ(upload(upload_args(listener.port(), path)).text,
              "open local: " + os_error_text(ENOENT))
        << path;
  }
  // Neither loop may reach the network, since both kinds of path fail before a request is built.
  EXPECT_TRUE(listener.requests().empty());
}

TEST(TransferTest, UploadRefusesWhatItCannotOpen) {
  TempDir dir;
  TransferListener listener(answer("200 OK", ""));
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path, text;
  };
  // A trailing slash still names the folder, so both folder spellings give EISDIR.
  const Case cases[] = {
      {(dir / "folder").string(), "open local: " + os_error_text(EISDIR)},
      {(dir / "folder/").string(), "open local: " + os_error_text(EISDIR)},
      {(dir / "absent.txt").string(), "open local: " + os_error_text(ENOENT)},
      {(dir / "folder").string() + std::string("\0x", 2),
       "open local: paths passed to the system cannot contain NULs"},
  };
  // All four cases fail at the open, before any connection is made.
  for (const Case& c : cases) EXPECT_EQ(upload(upload_args(listener.port(), c.path)).text, c.text);
  EXPECT_TRUE(listener.requests().empty());
}

TEST(TransferTest, UploadSendsTheWholeFileWithItsTypeAndLength) {
  TempDir dir;
  std::string binary;
  // All 256 byte values, so any text conversion or NUL truncation of the body would show.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  // A name with a backslash: on this system it is one file, and it keeps its
  // whole name on the server.
  write_text(dir / "a\\b \xC3\xA9.bin", binary);
  write_text(dir / "empty", "");
  struct Case {
    std::string local, server_id, remote_dir, target, body;
  };
  const Case cases[] = {
      {(dir / "a\\b \xC3\xA9.bin").string(), "a b/~", "/home/u x",
       "/api/sftp/upload?serverId=a%20b%2F~&path=%2Fhome%2Fu%20x&name=a%5Cb%20%C3%A9.bin",
       binary},
      {(dir / "empty").string(), "", "", "/api/sftp/upload?serverId=&path=&name=empty", ""},
      {dir.path().string() + "/./empty", "100%", ".",
       "/api/sftp/upload?serverId=100%25&path=.&name=empty", ""},
  };
  for (const Case& c : cases) {
    // A fresh listener per case keeps each case's requests apart; the 201 body is never read into
    // the outcome.
    TransferListener listener(answer("201 Created", "ignored"));
    Outcome out = upload(upload_args(listener.port(), c.local, c.server_id, c.remote_dir));
    EXPECT_TRUE(out.ok) << out.text;
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests.front();
    EXPECT_EQ(r.request_line, "POST " + c.target + " HTTP/1.1");
    EXPECT_EQ(r.values("content-type"), std::vector<std::string>{"application/octet-stream"});
    // The declared length must match the bytes sent, for example 256 for the binary file and 0 for
    // the empty ones.
    EXPECT_EQ(r.values("content-length"), std::vector<std::string>{std::to_string(c.body.size())});
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(TransferTest, UploadLengthIsWhatWasReadNotWhatTheMetadataSaid) {
  // The kernel reports this file's size as 0, yet it has contents.
  std::string expected = read_text("/proc/self/cmdline");
  // An empty read would make the check below pass even if nothing were sent.
  ASSERT_FALSE(expected.empty());
  TransferListener listener(answer("200 OK", ""));
  EXPECT_TRUE(upload(upload_args(listener.port(), "/proc/self/cmdline")).ok);
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Both the header and the body must come from the bytes actually read, not from stat's zero.
  EXPECT_EQ(requests[0].values("content-length"),
            std::vector<std::string>{std::to_string(requests[0].body.size())});
  EXPECT_EQ(requests[0].body, expected);
}

TEST(TransferTest, UploadResolvesOnceA2xxStatusIsIn) {
  TempDir dir;
  // Above the size from which the client would otherwise ask the server
  // first ("Expect: 100-continue") and wait for its leave to send.
  std::string contents(2 * 1024 * 1024, 'x');
  write_text(dir / "f.bin", contents);
  // The answer's body never ends: the connection stays open after it starts.
  for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
                           "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}) {
    // held_open keeps the connection open after the head, so the outcome can only come from the
    // status line, never from the end of the answer's body.
    TransferListener listener(head, /*held_open=*/true);
    Outcome out = upload(upload_args(listener.port(), (dir / "f.bin").string()));
    EXPECT_TRUE(out.ok) << head << out.text;
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u);
    // No Expect header may be sent, since the client must not wait for a 100 before sending the
    // body.
    EXPECT_TRUE(requests[0].values("expect").empty());
    // Compared with EXPECT_TRUE, so a mismatch reports no 2 MiB diff.
    EXPECT_TRUE(requests[0].body == contents);
  }
}

TEST(TransferTest, UploadOfAFileThatShrinksWhileSentIsAborted) {
  TempDir dir;
  std::string local = (dir / "shrinks.bin").string();
  // Far more than the connection's buffers hold, so most of it is still to
  // be read when the server, which reads nothing until told, lets it in.
  constexpr std::size_t kDeclared = 256u << 20;
  {
    FileDescriptor fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // ftruncate makes the file that long without writing data, so the size the upload declares is
    // kDeclared.
    ASSERT_EQ(::ftruncate(fd.get(), kDeclared), 0);
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool head_in = false, go = false, ended = false;
  std::string head;
  std::size_t received = 0;
  // Port 0 lets the system choose a free port; the handler runs once for the one connection.
  test_net::LoopbackListener server(0, [&](int fd) {
    std::string data;
    std::size_t head_end;
    // If the head never arrives, the test thread's 20-second wait for head_in fails.
    if (!test_net::read_head(fd, data, head_end)) return;
    std::unique_lock lock(mutex);
    head = data.substr(0, head_end);
    head_in = true;
    changed.notify_all();
    // Holds the server still, reading nothing more, until the test has truncated the file.
    changed.wait(lock, [&] { return go; });
    lock.unlock();
    // Counts the body bytes that came in along with the head, past its four-byte blank-line
    // terminator.
    std::size_t got = data.size() - head_end - 4;
    char buffer[65536];
    // Drains until the client closes or fails the connection, so got is every body byte that
    // arrived.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got += static_cast<std::size_t>(n);
    lock.lock();
    // received and ended are set under the lock, and the test reads them only after ended is true.
    received = got;
    ended = true;
    changed.notify_all();
  });
  // start() runs the body on this thread, so for the test to go on it must return while the server
  // is still waiting on go; the reply arrives later on the sink.
  auto sink = start(fs_upload_to_remote, "fs_upload_to_remote", upload_args(server.port(), local));
  {
    std::unique_lock lock(mutex);
    // Only once the head with its Content-Length is in does the file shrink, so the declared
    // length is already on the wire.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return head_in; }));
    // Truncated to zero while the client is still reading the file, so the rest of it is gone
    // mid-send.
    ASSERT_EQ(::truncate(local.c_str(), 0), 0);
    go = true;
  }
  changed.notify_all();
  sink->wait();
  // The command must notice it read fewer bytes than it declared and reject with this text.
  EXPECT_EQ(outcome_of(sink->replies()).text,
            "read local: the file changed while it was being sent");
  std::unique_lock lock(mutex);
  // The client must end the request rather than leave the server waiting for the rest of the body.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended; }))
      << "the request was not ended";
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kDeclared)), std::string::npos) << head;
  // The server saw fewer bytes than declared, so the short request cannot pass as a whole body.
  EXPECT_LT(received, kDeclared) << "the server took a short body for a whole one";
}

// ------------------------------------------------------- answers and causes

// The rejection text after "upload " or "download " for each answer.
struct ErrorAnswer {
  // raw is the whole answer on the wire; text is the expected rejection after the verb.
  std::string raw, text;
};

std::vector<ErrorAnswer> error_answers() {
  // The same answers serve both directions, so upload and download must word a failure alike.
  return {
      {answer("404 Not Found", "missing"), "404 Not Found: missing"},
      // The phrase is ours, never the answer's own.
      {answer("404 Gone Fishing", "missing"), "404 Not Found: missing"},
      {answer("599 Whatever", "x"), "599 <unknown status code>: x"},
      {answer("418 I'm a teapot", ""), "418 I'm a teapot: "},
      // Redirects are not followed.
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
       "302 Found: moved"},
      // Each invalid sequence becomes U+FFFD, whatever the declared charset.
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=latin1\r\n"
       "Content-Length: 9\r\n\r\na\xFF" "b\xC3\xA9\xE2\x82" "c\x80",
       "500 Internal Server Error: a\xEF\xBF\xBD" "b\xC3\xA9\xEF\xBF\xBD" "c\xEF\xBF\xBD"},
      // A body that breaks off cannot be read, and shows as nothing.
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\npartial",
       "503 Service Unavailable: "},
      {"HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "400 Bad Request: "},
  };
}

TEST(TransferTest, UploadRejectsAnAnswerOutside2xx) {
  TempDir dir;
  write_text(dir / "f.txt", "data");
  // A listener per answer, since each one gives a single canned reply.
  for (const ErrorAnswer& a : error_answers()) {
    TransferListener listener(a.raw);
    EXPECT_EQ(upload(upload_args(listener.port(), (dir / "f.txt").string())).text,
              "upload " + a.text);
  }
}

// Every answer here is an error, so no file and no ".part" may appear in the folder.
TEST(TransferTest, DownloadRejectsAnAnswerOutside2xxAndWritesNothing) {
  TempDir dir;
  std::string local = (dir / "f.txt").string();
  for (const ErrorAnswer& a : error_answers()) {
    TransferListener listener(a.raw);
    EXPECT_EQ(download(download_args(listener.port(), local)).text, "download " + a.text);
  }
  // The folder was empty at first, so any file left, ".part" or target, fails this.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TransferTest, NoAnswerIsAnErrorSendingTheRequest) {
  TempDir dir;
  write_text(dir / "f.txt", "data");
  std::string local = (dir / "f.txt").string();
  // Three failures, none with a status line: nothing listening, a peer that closes, and a reply
  // that is no HTTP.
  TransferListener hangs_up("");  // accepts, reads the request, closes
  TransferListener garbled("NOT HTTP AT ALL\r\n\r\n");
  // All three must give the same text, which carries the full request URL with its encoded query.
  for (std::uint16_t port : {testing::free_port(), hangs_up.port(), garbled.port()}) {
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(upload(upload_args(port, local)).text,
              "post: error sending request for url (" + base +
                  "/api/sftp/upload?serverId=srv&path=%2Fin&name=f.txt)");
    EXPECT_EQ(download(download_args(port, (dir / "g.txt").string())).text,
              "get: error sending request for url (" + base +
                  "/api/sftp/download?serverId=srv&path=%2Ff)");
  }
  // A download that got no answer leaves neither the target nor its temporary file.
  EXPECT_FALSE(fs::exists(dir / "g.txt"));
  EXPECT_FALSE(fs::exists(dir / "g.txt.part"));
}

TEST(TransferTest, AProxyFromTheEnvironmentIsNotUsed) {
  TempDir dir;
  write_text(dir / "f.txt", "data");
  TransferListener server(answer("200 OK", "from the server"));
  TransferListener proxy(answer("200 OK", "from the proxy"));
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both lower-case http_proxy and ALL_PROXY point at a second listener; the no_proxy pair is
  // given no value.
  testing::ScopedEnv http("http_proxy", proxy_url);
  testing::ScopedEnv all("ALL_PROXY", proxy_url);
  testing::ScopedEnv none("no_proxy", std::nullopt);
  testing::ScopedEnv none_upper("NO_PROXY", std::nullopt);
  // Both calls succeed against the server, and the proxy's differing body proves which one
  // answered.
  EXPECT_TRUE(upload(upload_args(server.port(), (dir / "f.txt").string())).ok);
  EXPECT_TRUE(download(download_args(server.port(), (dir / "g.txt").string())).ok);
  EXPECT_EQ(read_text(dir / "g.txt"), "from the server");
  // Two requests: the upload's POST and the download's GET.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

// ----------------------------------------------------------------- download

TEST(TransferTest, DownloadSendsABareGet) {
  TempDir dir;
  TransferListener listener(answer("200 OK", "body"));
  std::string local = (dir / "out.bin").string();
  // The server id and remote path carry a space and non-ASCII bytes to check the GET query's
  // encoding.
  EXPECT_TRUE(download(download_args(listener.port(), local, "s 1", "/r/\xC3\xA9 x.txt")).ok);
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line,
            "GET /api/sftp/download?serverId=s%201&path=%2Fr%2F%C3%A9%20x.txt HTTP/1.1");
  // A GET carries no type, length or body.
  EXPECT_TRUE(requests[0].values("content-type").empty());
  EXPECT_TRUE(requests[0].values("content-length").empty());
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(read_text(local), "body");
  // The body went through the ".part" file and was renamed onto the target, so no ".part" is left.
  EXPECT_FALSE(fs::exists(local + ".part"));
}

TEST(TransferTest, DownloadBodyThatBreaksOffLeavesNothing) {
  TempDir dir;
  std::string local = (dir / "out.bin").string();
  write_text(local, "old");
  // Megabytes of it, so that part of the body is on disk when it breaks off.
  std::string piece(4 * 1024 * 1024, 'p');
  // The first declares 100,000,000 bytes but sends 4 MiB; the second sends a 0x400000 (4 MiB)
  // chunk, then a chunk declared as 0x10, 16 bytes, of which only "ab" arrives.
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + piece,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400000\r\n" + piece + "\r\n10\r\nab",
  };
  for (const std::string& raw : answers) {
    // Also over a ".part" left by an earlier failure, which the body replaced.
    for (bool leftover : {false, true}) {
      // A leftover ".part" must not survive either: the download reuses it and removes it when the
      // body fails.
      if (leftover) write_text(local + ".part", "left over");
      TransferListener listener(raw);
      std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) +
                        "/api/sftp/download?serverId=srv&path=%2Ff";
      // The connection is closed mid-body, and the failure text names the URL.
      EXPECT_EQ(download(download_args(listener.port(), local)).text,
                "read body: request or response body error for url (" + url + ")");
      // The target keeps its old contents because the rename never happened.
      EXPECT_EQ(read_text(local), "old");
      EXPECT_FALSE(fs::exists(local + ".part"));
    }
  }
}

TEST(TransferTest, DownloadReplacesTheTargetOnlyOnceTheWholeBodyIsWritten) {
  TempDir dir;
  TransferListener listener(answer("200 OK", "new contents"));
  std::uint16_t port = listener.port();
  auto local = [&](const char* name) { return (dir / name).string(); };

  // An empty body leaves an empty file.
  {
    TransferListener empty(answer("204 No Content", ""));
    EXPECT_TRUE(download(download_args(empty.port(), local("empty"))).ok);
    EXPECT_TRUE(fs::is_regular_file(local("empty")));
    EXPECT_EQ(fs::file_size(local("empty")), 0u);
  }

  // A leftover temporary file is truncated and reused.
  write_text(local("reuse"), "old");
  // The leftover is longer than "new contents", so any of its tail left after the new write would
  // show in the target.
  write_text(local("reuse.part"), "a much longer leftover from before");
  EXPECT_TRUE(download(download_args(port, local("reuse"))).ok);
  EXPECT_EQ(read_text(local("reuse")), "new contents");
  EXPECT_FALSE(fs::exists(local("reuse.part")));

  // The temporary file cannot be created: the target stays as it was.
  write_text(local("blocked"), "old");
  // A folder where the ".part" should go makes opening it for writing fail with EISDIR.
  fs::create_directory(local("blocked.part"));
  EXPECT_EQ(download(download_args(port, local("blocked"))).text,
            "create tmp: " + os_error_text(EISDIR));
  EXPECT_EQ(read_text(local("blocked")), "old");

  // Into a folder that does not exist: nothing is created.
  EXPECT_EQ(download(download_args(port, local("nowhere/f"))).text,
            "create tmp: " + os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(local("nowhere")));

  // A FIFO there is refused at once rather than wait for a reader.
  ASSERT_EQ(::mkfifo(local("fifo.part").c_str(), 0600), 0);
  EXPECT_EQ(download(download_args(port, local("fifo"))).text,
            "create tmp: " + os_error_text(ENXIO));
  EXPECT_FALSE(fs::exists(local("fifo")));

  // The embedded NUL rejects the path before any file is created.
  EXPECT_EQ(download(download_args(port, local("nul") + std::string("\0x", 2))).text,
            "create tmp: paths passed to the system cannot contain NULs");

  // The write fails: the target stays, the temporary file stays beside it.
  write_text(local("full"), "old");
  // Writes through this link go to /dev/full, where every write fails with ENOSPC.
  fs::create_symlink("/dev/full", local("full.part"));
  EXPECT_EQ(download(download_args(port, local("full"))).text,
            "write tmp: " + os_error_text(ENOSPC));
  EXPECT_EQ(read_text(local("full")), "old");
  // After a failed write the ".part" is left in place; here it is still the symlink.
  EXPECT_TRUE(fs::is_symlink(local("full.part")));

  // The rename fails: the complete temporary file stays, the target too.
  fs::create_directories(local("taken/inside"));
  EXPECT_EQ(download(download_args(port, local("taken"))).text,
            "rename: " + os_error_text(EISDIR));
  // The whole body made it into the ".part", which stays after the failed rename.
  EXPECT_EQ(read_text(local("taken.part")), "new contents");
  EXPECT_TRUE(fs::is_directory(local("taken/inside")));
}

// --------------------------------------------------- against the stand-in

TEST(TransferTest, RoundTripThroughTheWebServerStandIn) {
  TempDir dir;
  fs::create_directories(dir / "remote/srv1");
  testing::TransferStandIn server(dir / "remote", dir.path());
  ASSERT_NE(server.port(), 0) << "the stand-in did not start";

  // Large enough that the client asks the server before sending the body.
  std::string contents;
  for (std::size_t i = 0; i < 3 * 1024 * 1024; ++i)
    contents.push_back(static_cast<char>((i * 7919) >> 3));
  write_text(dir / "local/d\xC3\xA9j\xC3\xA0 vu.bin", contents);

  Outcome up = upload(upload_args(server.port(), (dir / "local/d\xC3\xA9j\xC3\xA0 vu.bin").string(),
                                  "srv1", "/incoming/a b"));
  ASSERT_TRUE(up.ok) << up.text;
  // The remote dir "/incoming/a b" under server srv1 lands at remote/srv1/incoming/a b, with the
  // local file's name kept.
  EXPECT_EQ(read_text(dir / "remote/srv1/incoming/a b/d\xC3\xA9j\xC3\xA0 vu.bin"), contents);

  std::string back = (dir / "local/back.bin").string();
  Outcome down = download(download_args(server.port(), back, "srv1",
                                        "/incoming/a b/d\xC3\xA9j\xC3\xA0 vu.bin"));
  ASSERT_TRUE(down.ok) << down.text;
  EXPECT_EQ(read_text(back), contents);

  // The server's own failures come back with its text.
  EXPECT_EQ(download(download_args(server.port(), back, "srv1", "/nothing/here")).text.substr(0, 40),
            "download 404 Not Found: download failed:");
  // A failed download left the earlier target untouched.
  EXPECT_EQ(read_text(back), contents);
  // An empty serverId is refused by the server with 400, and its body text is passed through.
  EXPECT_EQ(upload(upload_args(server.port(), back, "", "/x")).text,
            "upload 400 Bad Request: bad serverId");
}

// The child's half of the test below: `job` is the stand-in's port and the
// test's folder, one a line.
void transfer_in_little_memory(const std::string& job) {
  // Two lines: the port, then the folder, which may contain spaces.
  std::istringstream lines(job);
  std::uint16_t port = 0;
  std::string dir;
  lines >> port;
  // std::ws drops the newline left after the port, and getline takes the rest as the folder.
  std::getline(lines >> std::ws, dir);
  // The transfers' client and workers start with the first call: a refused
  // one starts them, so that the limit bounds what the transfers take.
  ASSERT_FALSE(download(download_args(port, dir + "/none", "srv", "/absent")).ok);
#ifndef __SANITIZE_ADDRESS__  // its shadow memory is address space too
  // VmSize is the current address space in kB.
  std::ifstream status("/proc/self/status");
  std::uint64_t size_kib = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) size_kib = std::strtoull(line.c_str() + 7, nullptr, 10);
  // Zero would mean the line was not found, and the limit below would then be 256 MiB alone.
  ASSERT_GT(size_kib, 0u);
  // Converts kB to bytes and adds 256 MiB, for example 400,000 kB gives 409,600,000 + 268,435,456
  // bytes.
  rlim_t limit = (size_kib << 10) + (256u << 20);
  // Soft and hard limits alike, so the child cannot raise its limit again.
  rlimit bound{limit, limit};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &bound), 0);
#endif
  auto up = start(fs_upload_to_remote, "fs_upload_to_remote",
                  upload_args(port, dir + "/big.bin", "srv", "/in"));
  // Waits up to five minutes for the 1 GiB upload; outcome_of then checks for a single reply.
  Outcome sent = outcome_of(up->wait(std::chrono::minutes(5)));
  EXPECT_TRUE(sent.ok) << sent.text;
  auto down = start(fs_download_from_remote, "fs_download_from_remote",
                    download_args(port, dir + "/back.bin", "srv", "/in/big.bin"));
  Outcome fetched = outcome_of(down->wait(std::chrono::minutes(5)));
  EXPECT_TRUE(fetched.ok) << fetched.text;
}

// Whether the two files hold the same bytes, read a megabyte at a time.
bool same_bytes(const fs::path& a, const fs::path& b) {
  // Binary mode so no byte is altered on the way in.
  std::ifstream one(a, std::ios::binary), other(b, std::ios::binary);
  // Either file missing counts as different.
  if (!one || !other) return false;
  std::vector<char> x(1 << 20), y(1 << 20);
  for (;;) {
    one.read(x.data(), static_cast<std::streamsize>(x.size()));
    other.read(y.data(), static_cast<std::streamsize>(y.size()));
    // At the end a short last block shows as differing gcounts when one file is longer.
    if (one.gcount() != other.gcount()) return false;
    // Both at end with equal counts throughout means identical bytes.
    if (one.gcount() == 0) return true;
    if (!std::equal(x.begin(), x.begin() + one.gcount(), y.begin())) return false;
  }
}

TEST(TransferTest, AFileFourTimesTheMemoryAllowedPassesWholeBothWays) {
  // The parent spawns this same test with the variable set; the child takes this branch and does
  // the transfers.
  if (const char* job = std::getenv("TWK_TRANSFER_LITTLE_MEMORY")) {
    transfer_in_little_memory(job);
    return;
  }
  TempDir dir;
  fs::create_directories(dir / "remote/srv");
  testing::TransferStandIn server(dir / "remote", dir.path());
  ASSERT_NE(server.port(), 0) << "the stand-in did not start";
  // 1 GiB, each megabyte stamped with its number so that a piece out of
  // place shows; the child may grow by 256 MiB.
  {
    // One 1 MiB block written 1024 times, 1 GiB in all.
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(dir / "big.bin", std::ios::binary);
    for (std::uint32_t m = 0; m < 1024; ++m) {
      // Stamps the block's index into its first four bytes, so blocks swapped or repeated do not
      // compare equal.
      std::memcpy(block.data(), &m, sizeof m);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // A failed write would leave the file short and the checks below meaningless.
    ASSERT_TRUE(out.good());
  }

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The child runs only this test, not the whole suite.
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // The running test binary, spawned again as the child.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The port and the folder, one per line, as transfer_in_little_memory reads them.
  std::vector<std::string> env = {
      "TWK_TRANSFER_LITTLE_MEMORY=" + std::to_string(server.port()) + "\n" + dir.path().string(),
      // Each thread's own heap would take 64 MiB of address space at once.
      "MALLOC_ARENA_MAX=1"};
  // The parent's own environment follows; it has no TWK_TRANSFER_LITTLE_MEMORY, or it would have
  // taken the child branch, so the added entry is the only one.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Only the program path and the filter as arguments.
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child's gtest exits 0 only when all its assertions passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;

  // 1u << 30 bytes, the whole gibibyte, must arrive on the server.
  EXPECT_EQ(fs::file_size(dir / "remote/srv/in/big.bin"), 1u << 30);
  // The uploaded copy and the downloaded one are each compared with the original.
  EXPECT_TRUE(same_bytes(dir / "big.bin", dir / "remote/srv/in/big.bin")) << "upload";
  EXPECT_TRUE(same_bytes(dir / "big.bin", dir / "back.bin")) << "download";
}

// ------------------------------------------------------ under load and faults

// Starts the command on a worker of `pool`, as the dispatcher does.
std::shared_ptr<RecordingSink> start_on(desk::TaskPool& pool, void (*body)(Transfers&, desk::Call),
                                        const char* command, json args) {
  auto sink = std::make_shared<RecordingSink>();
  // The Call sits behind a shared_ptr so the task only copies a pointer; the worker then moves the
  // Call out into the body.
  auto call = std::make_shared<desk::Call>(command, std::move(args),
                                           desk::CallSource{"main", "main", "twk://localhost"}, sink);
  pool.spawn([call, body] { body(test_transfers(), std::move(*call)); });
  return sink;
}

std::shared_ptr<RecordingSink> start_upload(desk::TaskPool& pool, json args) {
  return start_on(pool, fs_upload_to_remote, "fs_upload_to_remote", std::move(args));
}
std::shared_ptr<RecordingSink> start_download(desk::TaskPool& pool, json args) {
  return start_on(pool, fs_download_from_remote, "fs_download_from_remote", std::move(args));
}

// Waits for the reply, then gives the outcome, checking it stays the only one.
Outcome settle(RecordingSink& sink) {
  // Waits with no time limit for the first reply.
  sink.wait();
  // Lets a second reply land before counting, as run() does.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return outcome_of(sink.replies());
}

TEST(TransferTest, SilentServersHoldNoWorker) {
  TempDir dir;
  // As few workers as on a small machine, and far more silent answers.
  desk::TaskPool pool(2);
  // held=true keeps every answer back until release(); each answer's body carries its request
  // number.
  testing::HeldListener silent(
      [](std::size_t n) { return answer("200 OK", "late " + std::to_string(n)); }, /*held=*/true);
  // 64 silent downloads, 32 for each worker.
  constexpr std::size_t kSilent = 64;
  std::vector<std::shared_ptr<RecordingSink>> waiting;
  for (std::size_t i = 0; i < kSilent; ++i)
    waiting.push_back(
        start_download(pool, download_args(silent.port(), (dir / ("late" + std::to_string(i))).string())));
  // All 64 requests must reach the server before the healthy calls start, so they are truly
  // pending.
  ASSERT_TRUE(silent.wait_requests(kSilent));

  TransferListener healthy(answer("200 OK", "fresh"));
  write_text(dir / "small.txt", "small");
  auto up = start_upload(pool, upload_args(healthy.port(), (dir / "small.txt").string()));
  auto down = start_download(pool, download_args(healthy.port(), (dir / "fresh").string()));
  // One second suffices only if the 64 pending downloads hold no worker while they wait.
  EXPECT_EQ(up->wait(std::chrono::seconds(1)).size(), 1u) << "the upload waits behind silent calls";
  EXPECT_EQ(down->wait(std::chrono::seconds(1)).size(), 1u) << "the download waits behind silent calls";
  EXPECT_TRUE(outcome_of(up->replies()).ok);
  EXPECT_TRUE(outcome_of(down->replies()).ok);
  EXPECT_EQ(read_text(dir / "fresh"), "fresh");

  // No silent download may reply before its answer is released.
  for (auto& sink : waiting) EXPECT_TRUE(sink->replies().empty()) << "answered before its server";
  silent.release();
  std::set<std::string> contents;
  for (std::size_t i = 0; i < kSilent; ++i) {
    Outcome out = settle(*waiting[i]);
    EXPECT_TRUE(out.ok) << out.text;
    contents.insert(read_text(dir / ("late" + std::to_string(i))));
  }
  // Each answer carries its own number, so 64 distinct contents mean no two files got the same
  // answer.
  EXPECT_EQ(contents.size(), kSilent) << "each file holds its own answer";
}

TEST(TransferTest, ManyTransfersAtOnceThroughTheStandIn) {
  TempDir dir;
  fs::create_directories(dir / "remote/srv");
  testing::TransferStandIn server(dir / "remote", dir.path());
  ASSERT_NE(server.port(), 0) << "the stand-in did not start";
  constexpr int kEach = 50;
  auto contents = [](int i, char salt) {
    // Sizes differ by 4099 bytes per index, from 65,536 at 0 to 266,387 at 49.
    std::string out(64 * 1024 + static_cast<std::size_t>(i) * 4099, '\0');
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i) * 7 + salt) ^ (k >> 9));
    return out;
  };
  for (int i = 0; i < kEach; ++i) {
    write_text(dir / ("local/up" + std::to_string(i)), contents(i, 'u'));
    write_text(dir / ("remote/srv/down/" + std::to_string(i)), contents(i, 'd'));
  }
  // Eight workers for 100 calls, so calls queue and run side by side.
  desk::TaskPool pool(8);
  std::vector<std::shared_ptr<RecordingSink>> ups, downs;
  for (int i = 0; i < kEach; ++i) {
    std::string n = std::to_string(i);
    ups.push_back(start_upload(
        pool, upload_args(server.port(), (dir / ("local/up" + n)).string(), "srv", "/up")));
    downs.push_back(start_download(
        pool, download_args(server.port(), (dir / ("local/down" + n)).string(), "srv", "/down/" + n)));
  }
  for (int i = 0; i < kEach; ++i) {
    std::string n = std::to_string(i);
    Outcome up = settle(*ups[i]);
    Outcome down = settle(*downs[i]);
    EXPECT_TRUE(up.ok) << up.text;
    EXPECT_TRUE(down.ok) << down.text;
    // An upload to "/up" keeps the local name, so local/upN lands at remote/srv/up/upN.
    EXPECT_TRUE(read_text(dir / ("remote/srv/up/up" + n)) == contents(i, 'u')) << "upload " << n;
    EXPECT_TRUE(read_text(dir / ("local/down" + n)) == contents(i, 'd')) << "download " << n;
  }
  // Waits for any late second reply before counting each sink's replies.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto* sinks : {&ups, &downs})
    for (auto& sink : *sinks) EXPECT_EQ(sink->replies().size(), 1u);
}

TEST(TransferTest, DownloadsToOneTargetRunOneAfterTheOther) {
  TempDir dir;
  // Each answer is a little slow, so that two downloads left to themselves
  // would overlap.
  testing::HeldListener server(
      [](std::size_t n) {
        // Each answer takes 10 ms, so two unserialized downloads would be pending together.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return answer("200 OK", "answer " + std::to_string(n));
      },
      /*held=*/false);
  desk::TaskPool pool(8);
  std::string local = (dir / "target").string();
  // Two downloads to the same target each round, 20 rounds.
  for (int round = 0; round < 20; ++round) {
    auto first = start_download(pool, download_args(server.port(), local));
    auto second = start_download(pool, download_args(server.port(), local));
    Outcome a = settle(*first), b = settle(*second);
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(b.ok) << b.text;
    // The last answer given is the last download to finish.
    EXPECT_EQ(read_text(local), "answer " + std::to_string(server.requests() - 1)) << round;
  }
  // 20 rounds of two downloads each.
  EXPECT_EQ(server.requests(), 40u);
  // most_pending counts requests waiting at once; 1 means the two downloads never overlapped.
  EXPECT_EQ(server.most_pending(), 1u) << "two downloads to one target ran at once";
  EXPECT_FALSE(fs::exists(local + ".part"));
}

TEST(TransferTest, UploadRefusesWhatIsNoRegularFileAtOnce) {
  TempDir dir;
  TransferListener listener(answer("200 OK", ""));
  std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A link to a character device, to show the check applies to what the link points at.
  fs::create_symlink("/dev/zero", dir / "zero");
  std::string socket_path = (dir / "socket").string();
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the buffer, and the zeroed address keeps the path
  // NUL-terminated.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(sock, 1);
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {fifo, "open local: not a regular file (a FIFO)"},
      {"/dev/zero", "open local: not a regular file (a character device)"},
      {(dir / "zero").string(), "open local: not a regular file (a character device)"},
      {socket_path, "open local: not a regular file (a socket)"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    // On its own thread, so a body that blocks on the FIFO does not hang the test.
    std::thread body([&] {
      fs_upload_to_remote(test_transfers(), desk::Call("fs_upload_to_remote", upload_args(listener.port(), c.path),
                                     {"main", "main", "twk://localhost"}, sink));
    });
    // 100 ms: a refusal must come without waiting for a writer or reading endless /dev/zero.
    EXPECT_EQ(sink->wait(std::chrono::milliseconds(100)).size(), 1u) << c.path << " was not refused at once";
    // Should the upload be waiting for a writer, give it one so the test ends.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Joined before the next case, since the thread's lambda captures c by reference.
    body.join();
    if (writer >= 0) ::close(writer);
    // The text names the kind of file found, even for the link that points at /dev/zero.
    EXPECT_EQ(outcome_of(sink->replies()).text, c.text);
  }
  ::close(sock);
  EXPECT_TRUE(listener.requests().empty());
}

TEST(TransferTest, PermissionsAsAnUnprivilegedUser) {
  // As root, permission bits would not stop the opens, so the test reruns itself as an
  // unprivileged user and reports that run's result.
  if (auto passed = testing::rerun_unprivileged_if_root()) {
    EXPECT_TRUE(*passed);
    return;
  }
  TempDir dir;
  TransferListener listener(answer("200 OK", "contents"));
  write_text(dir / "secret", "x");
  // No permission bits at all, so opening the file for reading gives EACCES.
  fs::permissions(dir / "secret", fs::perms::none);
  EXPECT_EQ(upload(upload_args(listener.port(), (dir / "secret").string())).text,
            "open local: " + os_error_text(EACCES));

  fs::create_directory(dir / "readonly");
  // Read and search but no write, so the ".part" cannot be created inside.
  fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(download(download_args(listener.port(), (dir / "readonly/f").string())).text,
            "create tmp: " + os_error_text(EACCES));
  // Restores write access so the folder can be checked and the TempDir removed.
  fs::permissions(dir / "readonly", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir / "readonly"));
  // The one request is the download's GET, which reached the server before creating the ".part"
  // failed.
  EXPECT_EQ(listener.requests().size(), 1u) << "the upload sent nothing";
}

}  // namespace
}  // namespace twk
