// Binding http:// addresses against a local test server: status, headers,
// body, request passing, filters, encodings, slow and failing servers.

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "platform/urlmon_binding.h"
#include "platform/urlmon_testing.h"
#include "urlmon/http_test_server.h"
#include "urlmon/urlmon_fakes.h"

using namespace cvie;
using namespace cvie::testing;

namespace {

typedef std::vector<std::pair<std::string, std::string>> Headers;

class HttpBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearInternetSessionForTesting();
    Fakes().Clear();
  }
  void TearDown() override { ClearInternetSessionForTesting(); }
};

std::unique_ptr<Binding> Get(const std::wstring& url, size_t piece_size = 0) {
  BindRequest request;
  request.url = url;
  request.piece_size = piece_size;
  return Binding::Bind(request);
}

// Answers every request with "body of " and its path, on a kept-alive
// connection.
void SendBodyOfTarget(const ServerRequest& request, Responder& out) {
  out.Send(MakeResponse(200, "OK", {{"Content-Type", "text/plain"}},
                        "body of " + request.target, false));
}

// The body a GET of `url` reads (empty when the read fails).
std::string Fetch(const std::wstring& url) {
  std::string body;
  Get(url)->ReadAll(&body);
  return body;
}

// zlib's deflate in the gzip (`gzip` true) or zlib wrapper.
std::string Compress(const std::string& text, bool gzip) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The inodes of this process's open Unix-domain sockets (libcurl's wakeup
// pairs among them).
std::set<unsigned long> OwnUnixSockets() {
  std::set<unsigned long> unix_inodes;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string skip;
    unsigned long inode = 0;
    for (int i = 0; i < 6; ++i) fields >> skip;
    if (fields >> inode) unix_inodes.insert(inode);
  }
  std::set<unsigned long> own;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    unsigned long inode = 0;
    if (!error && sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 &&
        unix_inodes.count(inode)) {
      own.insert(inode);
    }
  }
  return own;
}

bool HasHeader(const Binding& binding, const std::string& name) {
  for (const HttpHeader& h : binding.headers()) {
    std::string a = h.name, b = name;
    for (char& c : a) c = static_cast<char>(tolower(c));
    for (char& c : b) c = static_cast<char>(tolower(c));
    if (a == b) return true;
  }
  return false;
}

}  // namespace

TEST_F(HttpBindingTest, PassesStatusHeadersAndBody) {
  ScopedRegistration filter(CollectingFilterFactory(), L"text/html", true);
  HttpTestServer server([](const ServerRequest& request, Responder& out) {
    if (request.target == "/plain") {
      out.Send(MakeResponse(
          200, "OK", {{"Content-Type", "text/plain"}, {"X-Server", "yes"}}, "just text"));
    } else if (request.target == "/page") {
      out.Send(MakeResponse(200, "Fine", {{"Content-Type", "Text/HTML; charset=utf-8"}},
                            "<html>ads</html>"));
    } else if (request.target == "/missing") {
      out.Send(MakeResponse(404, "Not Found", {{"Content-Type", "text/plain"}},
                            "no such page"));
    } else if (request.target == "/missing-html") {
      out.Send(
          MakeResponse(404, "Gone Away", {{"Content-Type", "text/html"}}, "<p>lost</p>"));
    } else if (request.target == "/moved") {
      out.Send(MakeResponse(302, "Found",
                            {{"Location", "/plain"}, {"Content-Type", "text/plain"}},
                            "see /plain"));
    } else if (request.target == "/untyped") {
      out.Send(MakeResponse(200, "OK", {}, "<html>no type</html>"));
    } else if (request.target == "/empty") {
      out.Send("HTTP/1.1 204 \r\nX-Empty: 1\r\nConnection: close\r\n\r\n");
    } else if (request.target == "/folded") {
      out.Send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Folded: one\r\n \t two \r\n"
          "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
    } else if (request.target == "/interim") {
      // An interim answer's fields are not the final answer's.
      out.Send(
          "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
          "HTTP/1.1 200  All  done \r\ncontent-TYPE:  text/HTML \r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\nok");
    }
  });
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* path;
    int status;
    const char* reason;
    const char* mime;
    bool filtered;
    std::string body;
    const char* header;  // a header the response must carry
    const char* header_value;
  };
  const Case cases[] = {
      {"/plain", 200, "OK", "text/plain", false, "just text", "X-Server", "yes"},
      {"/page", 200, "Fine", "text/html", true, FilteredForm("<html>ads</html>"),
       "content-type", "Text/HTML; charset=utf-8"},
      {"/missing", 404, "Not Found", "text/plain", false, "no such page",
       "Content-Length", "12"},
      {"/missing-html", 404, "Gone Away", "text/html", true, FilteredForm("<p>lost</p>"),
       "Content-Type", "text/html"},
      {"/moved", 302, "Found", "text/plain", false, "see /plain", "Location", "/plain"},
      {"/untyped", 200, "OK", "", false, "<html>no type</html>", "Content-Length", "20"},
      {"/empty", 204, "No Content", "", false, "", "X-Empty", "1"},
      {"/folded", 200, "OK", "text/plain", false, "abc", "X-Folded", "one two"},
      {"/interim", 200, "All  done", "text/html", true, FilteredForm("ok"), "Link", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Binding> binding = Get(server.Url(c.path));
    ASSERT_EQ(binding->result(), S_OK) << c.path << ": " << binding->error_text();
    EXPECT_EQ(binding->status_code(), c.status) << c.path;
    EXPECT_EQ(binding->reason(), c.reason) << c.path;
    EXPECT_EQ(binding->mime_type(), c.mime) << c.path;
    EXPECT_EQ(binding->filtered(), c.filtered) << c.path;
    EXPECT_EQ(binding->Header(c.header), c.header_value) << c.path;
    std::string body;
    EXPECT_EQ(binding->ReadAll(&body), S_OK) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
  // The redirect was handed over, not followed.
  size_t plain_requests = 0;
  for (const ServerRequest& r : server.Requests()) plain_requests += r.target == "/plain";
  EXPECT_EQ(plain_requests, 1u);
}

TEST_F(HttpBindingTest, PassesTheRequestUpstream) {
  HttpTestServer server([](const ServerRequest& request, Responder& out) {
    out.Send(MakeResponse(200, "OK", {{"Content-Type", "text/plain"}},
                          request.method + " " + request.target));
  });
  ASSERT_TRUE(server.ok());
  BindRequest request;
  request.method = "POST";
  request.url = server.Url("/form?x=1");
  request.body = std::string("name=value&bin=\0\x01", 17);
  request.headers = {
      {"Host", "wrong.example"},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Cookie", "session=abc"},
      {"X-Empty", ""},
      {"Connection", "keep-alive, X-Hop"},
      {"X-Hop", "only to the proxy"},
      {"Proxy-Authorization", "Basic secret"},
      {"Keep-Alive", "timeout=5"},
      {"Accept-Encoding", "identity"},
      {"Content-Length", "999"},
  };
  std::unique_ptr<Binding> binding = Binding::Bind(request);
  ASSERT_EQ(binding->result(), S_OK) << binding->error_text();
  std::string body;
  ASSERT_EQ(binding->ReadAll(&body), S_OK);
  EXPECT_EQ(body, "POST /form?x=1");

  std::vector<ServerRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const ServerRequest& got = seen[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, request.body);
  EXPECT_EQ(got.Header("Content-Length"), "17");
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got.Header("Cookie"), "session=abc");
  EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(got.HasHeader("X-Empty"));
  for (const char* dropped : {"X-Hop", "Proxy-Authorization", "Keep-Alive", "Expect"}) {
    EXPECT_FALSE(got.HasHeader(dropped)) << dropped;
  }
  EXPECT_NE(got.Header("Accept-Encoding").find("gzip"), std::string::npos)
      << "the binding asks for the encodings it decodes";
}

TEST_F(HttpBindingTest, OtherMethodsAndNoInventedHeaders) {
  HttpTestServer server([](const ServerRequest& request, Responder& out) {
    std::string body = request.method + (request.HasHeader("Accept") ? " accept" : "") +
                       (request.HasHeader("Content-Type") ? " type" : "") + " [" +
                       request.body + "]";
    if (request.method == "HEAD") {
      out.Send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 42\r\n"
          "Connection: close\r\n\r\n");
    } else {
      out.Send(MakeResponse(200, "OK", {{"Content-Type", "text/plain"}}, body));
    }
  });
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* method;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"GET", "", "GET []"},
      {"DELETE", "", "DELETE []"},
      {"PUT", "data", "PUT [data]"},
      {"POST", "", "POST []"},
      {"HEAD", "", ""},
      {"GET", "", "GET []"},
  };
  // One after another on this thread, so each transfer runs on the easy
  // handle the last one left: no method, body or header carries over.
  for (const Case& c : cases) {
    BindRequest request;
    request.method = c.method;
    request.url = server.Url("/m");
    request.body = c.body;
    std::unique_ptr<Binding> binding = Binding::Bind(request);
    ASSERT_EQ(binding->result(), S_OK) << c.method << ": " << binding->error_text();
    std::string body;
    EXPECT_EQ(binding->ReadAll(&body), S_OK) << c.method;
    EXPECT_EQ(body, c.expected) << c.method;
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(binding->Header("Content-Length"), "42")
          << "HEAD keeps the announced length";
    }
  }
}

TEST_F(HttpBindingTest, DecodesContentEncodingBeforeTheFilter) {
  ScopedRegistration filter(CollectingFilterFactory(), L"text/html", true);
  const std::string page =
      "<html><body>" + std::string(5000, 'x') + " ads </body></html>";
  HttpTestServer server([&page](const ServerRequest& request, Responder& out) {
    bool gzip = request.target.find("gzip") != std::string::npos;
    std::string type =
        request.target.find("html") != std::string::npos ? "text/html" : "text/plain";
    out.Send(MakeResponse(
        200, "OK",
        {{"Content-Type", type}, {"Content-Encoding", gzip ? "gzip" : "deflate"}},
        Compress(page, gzip)));
  });
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* path;
    bool filtered;
  };
  const Case cases[] = {{"/gzip-html", true},
                        {"/deflate-html", true},
                        {"/gzip-text", false},
                        {"/deflate-text", false}};
  for (const Case& c : cases) {
    std::unique_ptr<Binding> binding = Get(server.Url(c.path));
    ASSERT_EQ(binding->result(), S_OK) << c.path << ": " << binding->error_text();
    EXPECT_FALSE(HasHeader(*binding, "Content-Encoding")) << c.path;
    EXPECT_FALSE(HasHeader(*binding, "Content-Length")) << c.path;
    EXPECT_EQ(binding->filtered(), c.filtered) << c.path;
    std::string body;
    ASSERT_EQ(binding->ReadAll(&body), S_OK) << c.path;
    EXPECT_TRUE(body == (c.filtered ? FilteredForm(page) : page)) << c.path;
  }
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  ASSERT_EQ(Fakes().filter_inputs.size(), 2u);
  EXPECT_TRUE(Fakes().filter_inputs[0] == page) << "the filter sees the decoded page";
}

TEST_F(HttpBindingTest, ChunkedBodyComesOutWhole) {
  HttpTestServer server([](const ServerRequest&, Responder& out) {
    out.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  ASSERT_TRUE(server.ok());
  std::unique_ptr<Binding> binding = Get(server.Url("/chunked"));
  ASSERT_EQ(binding->result(), S_OK) << binding->error_text();
  EXPECT_FALSE(HasHeader(*binding, "Transfer-Encoding"));
  std::string body;
  ASSERT_EQ(binding->ReadAll(&body), S_OK);
  EXPECT_EQ(body, "hello world");
}

TEST_F(HttpBindingTest, SlowServerGivesPendingThenData) {
  ScopedRegistration filter(CollectingFilterFactory(), L"text/html", true);
  Gate second_part;
  HttpTestServer server([&second_part](const ServerRequest& request, Responder& out) {
    std::string type = request.target == "/html" ? "text/html" : "text/plain";
    out.Send("HTTP/1.1 200 OK\r\nContent-Type: " + type +
             "\r\nConnection: close\r\n\r\npart one;");
    second_part.WaitOpen();
    out.Send("part two.");
  });
  ASSERT_TRUE(server.ok());

  // Unfiltered: the reader gets the first part while the server still holds
  // the second.
  {
    std::unique_ptr<Binding> binding = Get(server.Url("/text"));
    ASSERT_EQ(binding->result(), S_OK) << binding->error_text();
    ASSERT_FALSE(binding->filtered());
    std::string got;
    char buffer[256];
    while (got.size() < 9) {
      ULONG n = 0;
      HRESULT hr = binding->ReadSome(buffer, sizeof buffer, &n);
      ASSERT_EQ(hr, S_OK);
      got.append(buffer, n);
    }
    EXPECT_EQ(got, "part one;");
    ULONG n = 5;
    EXPECT_EQ(binding->Read(buffer, sizeof buffer, &n), E_PENDING);
    EXPECT_EQ(n, 0u);
    second_part.Open();
    std::string rest;
    ASSERT_EQ(binding->ReadAll(&rest), S_OK);
    EXPECT_EQ(rest, "part two.");
  }
}

TEST_F(HttpBindingTest, SlowServerFilteredPageComesAfterTheEnd) {
  ScopedRegistration filter(CollectingFilterFactory(), L"text/html", true);
  Gate second_part;
  HttpTestServer server([&second_part](const ServerRequest&, Responder& out) {
    out.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<p>one");
    second_part.WaitOpen();
    out.Send(" two</p>");
  });
  ASSERT_TRUE(server.ok());
  std::unique_ptr<Binding> binding = Get(server.Url("/html"));
  ASSERT_EQ(binding->result(), S_OK) << binding->error_text();
  ASSERT_TRUE(binding->filtered());
  char buffer[256];
  ULONG n = 0;
  EXPECT_EQ(binding->Read(buffer, sizeof buffer, &n), E_PENDING);
  ASSERT_EQ(binding->Wait(), S_OK);  // the first part reached the source
  EXPECT_EQ(binding->Read(buffer, sizeof buffer, &n), E_PENDING)
      << "the filter holds the page until the end";
  EXPECT_EQ(n, 0u);
  {
    std::lock_guard<std::mutex> lock(Fakes().mutex);
    EXPECT_GE(Fakes().filter_pending_reads, 2);
    bool saw_data = false;
    for (const FilterNote& note : Fakes().filter_notes) saw_data |= note.kind == "data";
    EXPECT_TRUE(saw_data) << "the source's notification went through the filter";
  }
  second_part.Open();
  std::string body;
  ASSERT_EQ(binding->ReadAll(&body), S_OK);
  EXPECT_EQ(body, FilteredForm("<p>one two</p>"));
}

TEST_F(HttpBindingTest, OneBytePiecesFromTheNetwork) {
  ScopedRegistration filter(CollectingFilterFactory(), L"text/html", true);
  const std::string text = "a page that arrives one byte at a time";
  HttpTestServer server([&text](const ServerRequest& request, Responder& out) {
    out.Send(MakeResponse(
        200, "OK",
        {{"Content-Type", request.target == "/html" ? "text/html" : "text/plain"}},
        text));
  });
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* path;
    bool filtered;
  };
  for (const Case& c : {Case{"/text", false}, Case{"/html", true}}) {
    std::unique_ptr<Binding> binding = Get(server.Url(c.path), 1);
    ASSERT_EQ(binding->result(), S_OK) << c.path;
    EXPECT_EQ(binding->filtered(), c.filtered) << c.path;
    std::string body;
    char buffer[100];
    for (;;) {
      ULONG n = 0;
      HRESULT hr = binding->ReadSome(buffer, sizeof buffer, &n);
      if (hr != S_OK) {
        EXPECT_EQ(hr, S_FALSE) << c.path;
        break;
      }
      if (!c.filtered) {
        EXPECT_EQ(n, 1u) << c.path;
      }
      body.append(buffer, n);
    }
    EXPECT_EQ(body, c.filtered ? FilteredForm(text) : text) << c.path;
    EXPECT_GE(binding->data_notifications(), text.size()) << c.path;
  }
}

TEST_F(HttpBindingTest, LargeBodyArrivesIntact) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 12345;
  for (char& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  HttpTestServer server([&big](const ServerRequest&, Responder& out) {
    out.Send(
        MakeResponse(200, "OK", {{"Content-Type", "application/octet-stream"}}, big));
  });
  ASSERT_TRUE(server.ok());
  std::unique_ptr<Binding> binding = Get(server.Url("/big"));
  ASSERT_EQ(binding->result(), S_OK) << binding->error_text();
  std::string body;
  ASSERT_EQ(binding->ReadAll(&body), S_OK);
  ASSERT_EQ(body.size(), big.size());
  EXPECT_TRUE(body == big);
}

// A thread's next transfer takes over the buffer of its last one: it holds
// only the new answer's bytes, also after a large answer left unread.
TEST_F(HttpBindingTest, TransferAfterALargerOneReadsOnlyItsOwnBytes) {
  const std::string large(1536 * 1024, 'L');
  HttpTestServer server([&large](const ServerRequest& request, Responder& out) {
    const std::string body =
        request.target == "/large" ? large : "small " + request.target;
    out.Send(MakeResponse(200, "OK", {{"Content-Type", "text/plain"}}, body));
  });
  ASSERT_TRUE(server.ok());
  {
    std::unique_ptr<Binding> whole = Get(server.Url("/large"));
    std::string body;
    ASSERT_EQ(whole->ReadAll(&body), S_OK);
    ASSERT_TRUE(body == large);
  }
  {
    std::unique_ptr<Binding> unread = Get(server.Url("/large"));
    char piece[100];
    ULONG n = 0;
    ASSERT_EQ(unread->ReadSome(piece, sizeof piece, &n), S_OK);
  }
  for (const char* path : {"/one", "/two"}) {
    std::unique_ptr<Binding> binding = Get(server.Url(path));
    std::string body;
    ASSERT_EQ(binding->ReadAll(&body), S_OK) << path;
    EXPECT_EQ(body, std::string("small ") + path);
  }
}

// A thread keeps the body buffer of a recent transfer for its next one,
// counted once against the process-wide bound: however many transfers the
// thread makes, the count comes back to where it was when the thread lets the
// buffer go (as an idle worker does) or ends.
TEST_F(HttpBindingTest, AKeptTransferBufferIsCountedOnceAndFreedOnRelease) {
  const std::string page(100 * 1024, 'p');
  HttpTestServer server(
      [&page](const ServerRequest& request, Responder& out) {
        out.Send(MakeResponse(200, "OK", {{"Content-Type", "text/plain"}},
                              request.target == "/page" ? page : "small", false));
      },
      true);
  ASSERT_TRUE(server.ok());
  const size_t before = KeptTransferBytesForTesting();
  size_t kept = 0, after_small = 0, released = 0, released_again = 1;
  std::string first;
  std::thread worker([&] {
    first = Fetch(server.Url("/page"));
    kept = KeptTransferBytesForTesting() - before;
    for (int i = 0; i < 50; ++i) Fetch(server.Url("/small"));
    after_small = KeptTransferBytesForTesting() - before;
    released = ReleaseThreadTransferBuffer();
    released_again = ReleaseThreadTransferBuffer();
    Fetch(server.Url("/page"));
  });
  worker.join();
  EXPECT_TRUE(first == page);
  EXPECT_GE(kept, page.size());
  EXPECT_EQ(after_small, kept);
  EXPECT_EQ(released, kept);
  EXPECT_EQ(released_again, 0u);
  EXPECT_EQ(KeptTransferBytesForTesting(), before);
}

TEST_F(HttpBindingTest, NextRequestReusesTheConnectionOfAFinishedOne) {
  Gate abandoned_gone;
  HttpTestServer server(
      [&abandoned_gone](const ServerRequest& request, Responder& out) {
        if (request.target == "/abandoned") {
          out.Send(
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n"
              "ten bytes.");
          abandoned_gone.WaitOpen();
          return;
        }
        SendBodyOfTarget(request, out);
      },
      true);
  ASSERT_TRUE(server.ok());
  for (const char* path : {"/one", "/two", "/three"}) {
    std::unique_ptr<Binding> binding = Get(server.Url(path));
    std::string body;
    ASSERT_EQ(binding->ReadAll(&body), S_OK) << path;
    EXPECT_EQ(body, std::string("body of ") + path);
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1);

  // A binding given up before its body arrived does not hand on its
  // connection: the next request opens a new one.
  {
    std::unique_ptr<Binding> abandoned = Get(server.Url("/abandoned"));
    ASSERT_EQ(abandoned->result(), S_OK);
  }
  abandoned_gone.Open();
  std::unique_ptr<Binding> binding = Get(server.Url("/after"));
  std::string body;
  ASSERT_EQ(binding->ReadAll(&body), S_OK);
  EXPECT_EQ(body, "body of /after");
  EXPECT_EQ(server.Connections(), 2);
}

// The transfers of one thread take turns on one multi handle: its wakeup
// socket pair is made once and stays the same from request to request,
// and goes when the thread ends. Two bindings open at once on one thread
// both complete.
TEST_F(HttpBindingTest, TransfersOfAThreadShareOneMultiHandle) {
  HttpTestServer server(SendBodyOfTarget, true);
  ASSERT_TRUE(server.ok());
  const std::set<unsigned long> before = OwnUnixSockets();
  std::vector<std::set<unsigned long>> during;
  std::vector<std::string> bodies;
  std::thread worker([&] {
    for (int i = 0; i < 4; ++i) {
      bodies.push_back(Fetch(server.Url("/n" + std::to_string(i))));
      std::set<unsigned long> now;
      for (unsigned long inode : OwnUnixSockets()) {
        if (!before.count(inode)) now.insert(inode);
      }
      during.push_back(now);
    }
    // Two at once: the second gets a handle of its own.
    std::unique_ptr<Binding> first = Get(server.Url("/first"));
    std::unique_ptr<Binding> second = Get(server.Url("/second"));
    std::string body;
    second->ReadAll(&body);
    bodies.push_back(body);
    body.clear();
    first->ReadAll(&body);
    bodies.push_back(body);
  });
  worker.join();
  EXPECT_EQ(bodies, (std::vector<std::string>{"body of /n0", "body of /n1", "body of /n2",
                                              "body of /n3", "body of /second",
                                              "body of /first"}));
  ASSERT_EQ(during.size(), 4u);
  EXPECT_FALSE(during[0].empty());
  for (size_t i = 1; i < during.size(); ++i) EXPECT_EQ(during[i], during[0]) << i;
  // The thread has ended: its handle and socket pair are gone.
  for (unsigned long inode : OwnUnixSockets()) EXPECT_EQ(during[0].count(inode), 0u);
}

// Connections are kept per thread, never handed between threads: libcurl
// does not support one connection cache used by concurrent threads (under
// load the proxy crashed inside libcurl when its workers shared one). A
// thread reuses its own connection; another thread opens one of its own.
TEST_F(HttpBindingTest, ThreadsDoNotShareConnections) {
  HttpTestServer server(SendBodyOfTarget, true);
  ASSERT_TRUE(server.ok());
  auto fetch_twice = [&](const std::string& name, std::vector<std::string>* bodies) {
    for (int i = 0; i < 2; ++i) {
      bodies->push_back(Fetch(server.Url("/" + name + std::to_string(i))));
    }
  };
  std::vector<std::string> first_bodies, second_bodies;
  std::thread first([&] { fetch_twice("a", &first_bodies); });
  first.join();
  EXPECT_EQ(server.Connections(), 1);
  std::thread second([&] { fetch_twice("b", &second_bodies); });
  second.join();
  EXPECT_EQ(first_bodies, (std::vector<std::string>{"body of /a0", "body of /a1"}));
  EXPECT_EQ(second_bodies, (std::vector<std::string>{"body of /b0", "body of /b1"}));
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(HttpBindingTest, UnreachableServerFailsTheBinding) {
  uint16_t port = UnusedPort();
  ASSERT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::unique_ptr<Binding> binding = Get(std::wstring(url.begin(), url.end()));
  EXPECT_EQ(binding->result(), INET_E_CANNOT_CONNECT);
  EXPECT_EQ(binding->status_code(), 0);
  EXPECT_NE(binding->error_text().find(std::to_string(port)), std::string::npos)
      << binding->error_text();
  std::string body;
  EXPECT_EQ(binding->ReadAll(&body), INET_E_CANNOT_CONNECT);
  EXPECT_TRUE(body.empty());
}

TEST_F(HttpBindingTest, SilentServerTimesOut) {
  Gate release;
  HttpTestServer server([&release](const ServerRequest& request, Responder& out) {
    if (request.target == "/after-part") {
      out.Send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n"
          "Connection: close\r\n\r\nfirst");
    }
    release.WaitOpen();
  });
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* path;
    bool head_arrives;
    const char* body;
  };
  const Case cases[] = {{"/before-head", false, ""}, {"/after-part", true, "first"}};
  for (const Case& c : cases) {
    BindRequest request;
    request.url = server.Url(c.path);
    request.idle_timeout_ms = 300;
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Binding> binding = Binding::Bind(request);
    std::string body;
    HRESULT hr = c.head_arrives ? binding->ReadAll(&body) : binding->result();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(hr, INET_E_CONNECTION_TIMEOUT) << c.path;
    EXPECT_EQ(binding->result(), INET_E_CONNECTION_TIMEOUT) << c.path;
    EXPECT_EQ(binding->status_code(), c.head_arrives ? 200 : 0) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
    EXPECT_FALSE(binding->error_text().empty()) << c.path;
    EXPECT_LT(took, std::chrono::seconds(20))
        << c.path << ": the idle timeout was not applied";
  }
  release.Open();
}

TEST_F(HttpBindingTest, ServerClosingEarlyIsADownloadFailure) {
  HttpTestServer server([](const ServerRequest&, Responder& out) {
    out.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n"
        "Connection: close\r\n\r\nonly ten..");
  });
  ASSERT_TRUE(server.ok());
  std::unique_ptr<Binding> binding = Get(server.Url("/short"));
  ASSERT_EQ(binding->result(), S_OK) << binding->error_text();
  std::string body;
  EXPECT_EQ(binding->ReadAll(&body), INET_E_DOWNLOAD_FAILURE);
  EXPECT_EQ(body, "only ten..") << "what arrived is handed out before the failure";
  EXPECT_EQ(binding->result(), INET_E_DOWNLOAD_FAILURE);
}

TEST_F(HttpBindingTest, AbortFromAnotherThreadEndsAWait) {
  Gate release;
  HttpTestServer server([&release](const ServerRequest&, Responder& out) {
    out.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    release.WaitOpen();
  });
  ASSERT_TRUE(server.ok());
  BindRequest request;
  request.url = server.Url("/stall");
  request.idle_timeout_ms = 30000;
  std::unique_ptr<Binding> binding = Binding::Bind(request);
  ASSERT_EQ(binding->result(), S_OK) << binding->error_text();
  Binding* raw = binding.get();
  std::thread aborter([raw] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raw->Abort();
  });
  auto started = std::chrono::steady_clock::now();
  char buffer[16];
  ULONG n = 0;
  HRESULT hr = binding->ReadSome(buffer, sizeof buffer, &n);
  auto took = std::chrono::steady_clock::now() - started;
  aborter.join();
  EXPECT_EQ(hr, E_ABORT);
  EXPECT_EQ(binding->result(), E_ABORT);
  EXPECT_LT(took, std::chrono::seconds(10));
  release.Open();
}

// A BindCancel stops the binding whenever it comes: before Bind, while Bind
// waits for a server that sends no head, or while the body stalls.
TEST_F(HttpBindingTest, BindCancelStopsTheBindingAtEveryStage) {
  enum class When { kBeforeBind, kWaitingForHead, kWaitingForBody };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {{"before Bind", When::kBeforeBind},
                        {"waiting for the head", When::kWaitingForHead},
                        {"waiting for the body", When::kWaitingForBody}};
  for (const Case& c : cases) {
    Gate release;
    bool send_head = c.when == When::kWaitingForBody;
    HttpTestServer server([&release, send_head](const ServerRequest&, Responder& out) {
      if (send_head)
        out.Send(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
      release.WaitOpen();
    });
    ASSERT_TRUE(server.ok()) << c.name;
    BindRequest request;
    request.url = server.Url("/stall");
    request.idle_timeout_ms = 30000;
    request.cancel = std::make_shared<BindCancel>();
    if (c.when == When::kBeforeBind) request.cancel->Cancel();
    std::shared_ptr<BindCancel> cancel = request.cancel;
    std::thread canceller([cancel, &c] {
      if (c.when == When::kBeforeBind) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel->Cancel();
    });
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Binding> binding = Binding::Bind(request);
    HRESULT hr = binding->result();
    if (c.when == When::kWaitingForBody) {
      EXPECT_EQ(hr, S_OK) << c.name << ": " << binding->error_text();
      char buffer[16];
      ULONG n = 0;
      hr = binding->ReadSome(buffer, sizeof buffer, &n);
    }
    auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    release.Open();
    EXPECT_EQ(hr, E_ABORT) << c.name;
    EXPECT_EQ(binding->result(), E_ABORT) << c.name;
    EXPECT_TRUE(cancel->cancelled()) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}
