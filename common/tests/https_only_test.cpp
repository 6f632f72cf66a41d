// Where only https is allowed, another scheme is refused before anything is asked, at every hop.
#include <gtest/gtest.h>

#include <filesystem>

#include "tavro/archive.hpp"
#include "tavro/download.hpp"
#include "tavro/files.hpp"
#include "tavro/http.hpp"
#include "tavro/testing/file_server.hpp"
#include "tavro/testing/zip_writer.hpp"

using namespace tavro;
namespace fs = std::filesystem;

TEST(HttpsOnly, OtherSchemesAreRefusedBeforeAnyRequest) {
  tavro::testing::FileServer plain;
  tavro::testing::ServedFile body;
  body.body = "body";
  plain.put("/x", body);
  for (std::string url : {plain.url("/x"), std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x"),
                          std::string("https://"), std::string("127.0.0.1/x")}) {
    HttpRequest rq;
    rq.url = url;
    rq.httpsOnly = true;
    auto r = httpDo(rq);
    EXPECT_TRUE(r.err.is(errNotHttps())) << url << ": " << r.err.message();
    // mkdtemp writes the chosen name over the X's, so the template is a writable array, laid anew
    // on each pass.
    char tmpl[] = "/tmp/tavro-https-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    DownloadOptions o;
    o.httpsOnly = true;
    Error e = download(url, dir / "f", "", nullptr, o);
    EXPECT_TRUE(e.is(errNotHttps())) << url << ": " << e.message();
    EXPECT_FALSE(fs::exists(dir / "f"));
    fs::remove_all(dir);
  }
  // The first URL points at this server, so an empty record shows that the refusal came before any
  // request.
  EXPECT_TRUE(plain.seen().empty());
  // without the rule plain http is still a value
  HttpRequest rq;
  rq.url = plain.url("/x");
  EXPECT_EQ(httpDo(rq).value.body, "body");
}

TEST(ReadZip, EveryEntryIsReadWholeAndABadCrcIsAnError) {
  char tmpl[] = "/tmp/tavro-zip-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ASSERT_TRUE(tavro::testing::writeZip(dir / "a.zip", {{"prog", "#!/bin/sh\n", 0755}, {"d/", "", 0755, true},
                                                {"d/f.txt", std::string(5000, 'x')}}));
  auto r = readZip(dir / "a.zip", 1 << 20);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].name, "prog");
  // 0755 & 0111 is 0111: the program's execute bits survive the archive.
  EXPECT_EQ(r.value[0].mode & 0111, 0111u);
  EXPECT_TRUE(r.value[1].dir);
  EXPECT_EQ(r.value[2].data, std::string(5000, 'x'));
  // d/f.txt alone unpacks to 5000 bytes, far over 100.
  EXPECT_TRUE(readZip(dir / "a.zip", 100).err) << "over the limit";

  // one byte of the stored data changed: its CRC no longer holds
  ASSERT_TRUE(tavro::testing::writeZip(dir / "b.zip", {{"f.txt", "hello world, stored as it is"}}, true));
  // The entry is stored without compression, so its text can be found in the archive's raw bytes
  // and changed there without altering any length.
  std::string bytes = readFile(dir / "b.zip").value;
  auto at = bytes.find("hello world");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'j';
  ASSERT_FALSE(writeFile(dir / "b.zip", bytes));
  EXPECT_TRUE(readZip(dir / "b.zip", 1 << 20).err) << "a bad CRC passed";
  // A zip keeps its central directory at the end, so the first half lacks it.
  ASSERT_FALSE(writeFile(dir / "c.zip", bytes.substr(0, bytes.size() / 2)));
  EXPECT_TRUE(readZip(dir / "c.zip", 1 << 20).err) << "a cut archive passed";
  fs::remove_all(dir);
}
