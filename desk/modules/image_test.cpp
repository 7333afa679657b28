/*
 * Tests the image module through ImageModule, which builds the module on a shared resource table
 * with a fake PNG decoder, plus a resources module on the same table for closing rids. The fake
 * decoder records the bytes it was given and its thread, and for 40 bytes or more it always yields
 * a 3 x 1 image of value 7, so tests can see whether the PNG path was reached. Helpers write ICO
 * files, a 2 x 2 bitmap picture and a bare PNG header, and WaitedSink blocks until the reply
 * arrives, because most commands answer from a worker thread.
 */
#include "desk/modules/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desk/modules/resources.h"
#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/module_calls.h"

namespace {

using nlohmann::json;
using shell_test::err;
using shell_test::ok;
using shell_test::run;
namespace fs = std::filesystem;

// Little-endian writers, matching how the ICO and bitmap readers decode their fields.
void put16(std::vector<unsigned char>& b, unsigned v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void put32(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}

// An ICO file with the given pictures (width, height and stored bytes).
struct Picture {
  unsigned width, height, bits;
  std::vector<unsigned char> data;
};
// Writes the 6-byte header, then one 16-byte directory entry per picture, then the pictures' data
// in order; each offset starts right after the directory. Width and height keep only their low
// byte, so a stored 0 is read back as 256.
std::vector<unsigned char> ico(const std::vector<Picture>& pictures) {
  std::vector<unsigned char> b;
  put16(b, 0);
  put16(b, 1);
  put16(b, static_cast<unsigned>(pictures.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pictures.size());
  for (const Picture& p : pictures) {
    b.push_back(p.width & 0xff);
    b.push_back(p.height & 0xff);
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, p.bits);
    put32(b, static_cast<std::uint32_t>(p.data.size()));
    put32(b, offset);
    offset += static_cast<std::uint32_t>(p.data.size());
  }
  for (const Picture& p : pictures) b.insert(b.end(), p.data.begin(), p.data.end());
  return b;
}

// A 2 x 2 picture of 32-bit BGRA pixels, rows stored bottom up, with its mask.
Picture dib_2x2() {
  std::vector<unsigned char> d;
  put32(d, 40);
  put32(d, 2);
  put32(d, 4);  // colour rows and mask rows
  put16(d, 1);
  put16(d, 32);
  // The remaining six fields are zero: no compression, and a palette count of 0, which the decoder
  // ignores for 32-bit pictures.
  for (int i = 0; i < 6; ++i) put32(d, 0);
  // Bottom row: blue, green; top row: red, half-transparent white.
  const unsigned char rows[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  // The decoder swaps each stored pixel into RGBA and flips the rows, so the first four bytes,
  // 255,0,0,255, become 0,0,255,255 on the bottom output row.
  d.insert(d.end(), std::begin(rows), std::end(rows));
  d.insert(d.end(), 8, 0);  // the mask: two rows of four bytes
  // The directory entry claims 2 x 2 at 32 bits.
  return {2, 2, 32, d};
}

// The signature, a chunk length and the IHDR name, then width and height as big-endian values at
// bytes 16 and 20, where decode_png_checked reads them, and nine more bytes: 33 in all. Tests that
// need the fake decoder to succeed pad it to 40 or more.
std::vector<unsigned char> png_header(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                  'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int i = 3; i >= 0; --i) b.push_back((v >> (8 * i)) & 0xff);
  b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// A byte vector becomes a JSON array of numbers, which is the form the module's `bytes` argument
// expects.
json as_json(const std::vector<unsigned char>& bytes) { return json(bytes); }

// Keeps the one reply, which may come from a worker, and the thread it
// came from.
struct WaitedSink : desk::ReplySink {
  std::mutex mutex;
  std::condition_variable sent;
  std::optional<shell_test::Reply> reply;
  std::thread::id from;
  void send(bool ok, std::string text) override {
    std::lock_guard lock(mutex);
    reply = shell_test::Reply{ok, json::parse(text)};
    from = std::this_thread::get_id();
    sent.notify_all();
  }
  shell_test::Reply wait() {
    std::unique_lock lock(mutex);
    // The wait is bounded, so a lost reply fails the test as "no reply" instead of hanging it.
    sent.wait_for(lock, std::chrono::seconds(10), [&] { return reply.has_value(); });
    return reply.value_or(err("no reply"));
  }
};

class ImageModule : public ::testing::Test {
 protected:
  ImageModule() {
    // The fake decoder stands in for the toolkit's PNG decoder.
    module_ = desk::plugins::image_module(table_, [this](std::span<const unsigned char> bytes,
                                                  desk::RgbaImage& out, std::string& error) {
      decoded_on_ = std::this_thread::get_id();
      png_seen_.assign(bytes.begin(), bytes.end());
      if (bytes.size() < 40) {
        error = "not a complete PNG image";
        return false;
      }
      out = desk::RgbaImage{3, 1, std::vector<std::uint8_t>(12, 7)};
      return true;
    });
    resources_ = desk::plugins::resources_module(table_);
  }
  shell_test::Reply image(const std::string& command, json args,
                          std::thread::id* replied_on = nullptr) {
    auto sink = std::make_shared<WaitedSink>();
    // Each command gets its own sink; the reply is awaited whether it comes from this thread or
    // from a worker.
    module_.commands.at(command)(
        app_, desk::Call("plugin:image|" + command, std::move(args),
                         desk::CallSource{"main", "main", "http://127.0.0.1:3000"}, sink));
    shell_test::Reply reply = sink->wait();
    if (replied_on) *replied_on = sink->from;
    return reply;
  }

  std::shared_ptr<desk::ResourceTable> table_ = std::make_shared<desk::ResourceTable>();
  shell_test::FakeApp app_;
  desk::Plugin module_, resources_;
  std::vector<unsigned char> png_seen_;
  std::thread::id decoded_on_;
};

TEST_F(ImageModule, NewGivesItsBytesAndSizeBackUntilClosed) {
  json rgba = json::array();
  for (int i = 0; i < 16; ++i) rgba.push_back(i * 16);
  // Sixteen bytes are exactly 2 x 2 x 4.
  auto made = image("new", {{"rgba", rgba}, {"width", 2}, {"height", 2}});
  ASSERT_TRUE(made.ok) << made.value;
  json rid = made.value;
  EXPECT_EQ(image("size", {{"rid", rid}}), ok({{"width", 2}, {"height", 2}}));
  EXPECT_EQ(image("rgba", {{"rid", rid}}), ok(rgba));
  // Once closed, both size and a second close report the rid as gone.
  EXPECT_EQ(run(resources_, app_, "close", {{"rid", rid}}), ok(nullptr));
  std::string gone = "there is no resource with rid " + rid.dump();
  EXPECT_EQ(image("size", {{"rid", rid}}), err(gone));
  EXPECT_EQ(run(resources_, app_, "close", {{"rid", rid}}), err(gone));
}

TEST_F(ImageModule, NewRefusesSizesThatDoNotFitItsBytes) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"short", {{"rgba", json::array({1, 2, 3})}, {"width", 1}, {"height", 1}},
       "the image has 3 bytes, but width x height x 4 is 4"},
      {"zero", {{"rgba", json::array()}, {"width", 0}, {"height", 0}},
       "an image must be at least 1 x 1 pixels, not 0 x 0"},
      {"huge", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1000000}, {"height", 1000000}},
       "an image of 1000000 x 1000000 pixels is larger than the shell takes"},
      {"negative", {{"rgba", json::array()}, {"width", -1}, {"height", 4}},
       "an image cannot have a negative size"},
      {"not bytes", {{"rgba", json::array({1, 256, 3, 4})}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: expected a list of bytes"},
      {"no width", {{"rgba", json::array({1, 2, 3, 4})}, {"height", 1}},
       "invalid args `width` for command `plugin:image|new`: command plugin:image|new missing "
       "required key width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image("new", c.args), err(c.error));
  }
  // No refused request left a resource in the table.
  EXPECT_EQ(table_->size(), 0u);
}

TEST_F(ImageModule, FromBytesDecodesTheLargestPictureOfAnIco) {
  Picture small = dib_2x2();
  // Both pictures hold 2 x 2 data, but the first one's directory entry claims 1 x 1, so the second
  // wins by area.
  small.width = small.height = 1;  // the directory claims less than it holds
  std::vector<unsigned char> icon = ico({small, dib_2x2()});
  auto made = image("from_bytes", {{"bytes", as_json(icon)}});
  ASSERT_TRUE(made.ok) << made.value;
  // The size comes from the chosen picture's own header, 2 x 2.
  EXPECT_EQ(image("size", {{"rid", made.value}}), ok({{"width", 2}, {"height", 2}}));
  // Top row first, as RGBA.
  EXPECT_EQ(image("rgba", {{"rid", made.value}}),
            ok(json::array({255, 0, 0, 255, 255, 255, 255, 128, 0, 0, 255, 255, 0, 255, 0, 255})));

  // A PNG stored in an ICO goes to the PNG decoder, as exactly its bytes.
  std::vector<unsigned char> png = png_header(3, 1);
  // Padding to 48 bytes passes the fake decoder's 40-byte floor; the directory's 0 x 0 reads as
  // 256 x 256, so this entry outranks the 2 x 2 bitmap.
  png.resize(48, 0);
  auto from_ico = image("from_bytes", {{"bytes", as_json(ico({{0, 0, 32, png}, dib_2x2()}))}});
  ASSERT_TRUE(from_ico.ok) << from_ico.value;
  // The decoder got exactly the picture's slice of the file, no more and no less.
  EXPECT_EQ(png_seen_, png);
  EXPECT_EQ(image("size", {{"rid", from_ico.value}}), ok({{"width", 3}, {"height", 1}}));
}

TEST_F(ImageModule, FromBytesRefusesWhatIsNoWholeImage) {
  std::vector<unsigned char> icon = ico({dib_2x2()});
  // Dropping the last 5 bytes makes the entry's stated data size run past the end; keeping 12
  // bytes cuts the file inside its first directory entry, short of the 22 bytes the directory
  // needs.
  std::vector<unsigned char> cut(icon.begin(), icon.end() - 5);
  std::vector<unsigned char> cut_directory(icon.begin(), icon.begin() + 12);
  // Exactly 33 bytes: it passes the header check but falls under the fake decoder's 40, so the
  // decoder's own reason appears in the error.
  std::vector<unsigned char> short_png = png_header(3, 1);
  // 100000 exceeds the side limit, so the image is refused from its header before the decoder
  // runs.
  std::vector<unsigned char> huge_png = png_header(100000, 100000);
  huge_png.resize(60, 0);
  std::string text = "hello, this is a text file\n";
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string error;
  } cases[] = {
      {"cut ico", cut, "the ICO image is cut off or damaged"},
      {"cut directory", cut_directory, "the ICO image is cut off or damaged"},
      {"cut png", short_png, "the PNG image cannot be decoded: not a complete PNG image"},
      {"huge png", huge_png, "an image of 100000 x 100000 pixels is larger than the shell takes"},
      {"text", {text.begin(), text.end()}, "the bytes are neither a PNG nor an ICO image"},
      {"empty", {}, "the bytes are neither a PNG nor an ICO image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    png_seen_.clear();
    EXPECT_EQ(image("from_bytes", {{"bytes", as_json(c.bytes)}}), err(c.error));
  }
  EXPECT_EQ(table_->size(), 0u);
}

TEST_F(ImageModule, FromPathReadsOnlyRegularFiles) {
  // A directory per process keeps concurrent test runs apart.
  fs::path dir = fs::temp_directory_path() / ("image_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<unsigned char> icon = ico({dib_2x2()});
  std::ofstream(dir / "icon.ico", std::ios::binary)
      .write(reinterpret_cast<const char*>(icon.data()), static_cast<std::streamsize>(icon.size()));
  std::ofstream(dir / "notes.txt") << "not an image";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto made = image("from_path", {{"path", (dir / "icon.ico").string()}});
  ASSERT_TRUE(made.ok) << made.value;
  EXPECT_EQ(image("size", {{"rid", made.value}}), ok({{"width", 2}, {"height", 2}}));
  // Nothing writes to the FIFO: reading it would wait for ever.
  EXPECT_EQ(image("from_path", {{"path", (dir / "fifo").string()}}),
            err((dir / "fifo").string() + " is not a file"));
  // A directory opens, but fstat shows it is not a regular file.
  EXPECT_EQ(image("from_path", {{"path", dir.string()}}), err(dir.string() + " is not a file"));
  EXPECT_EQ(image("from_path", {{"path", (dir / "notes.txt").string()}}),
            err((dir / "notes.txt").string() + ": the bytes are neither a PNG nor an ICO image"));
  EXPECT_EQ(image("from_path", {{"path", (dir / "none.png").string()}}),
            err("cannot open " + (dir / "none.png").string() +
                ": No such file or directory (os error 2)"));
  // A relative path is resolved against the application's resources, and one that escapes them is
  // refused before any file is opened.
  EXPECT_EQ(image("from_path", {{"path", "../../etc/passwd"}}),
            err("the path ../../etc/passwd leaves the resource directory"));
  // The explicit length keeps the NUL and the "b" after it in the string.
  EXPECT_EQ(image("from_path", {{"path", std::string("a\0b", 3)}}),
            err("paths passed to the system cannot contain NULs"));
  fs::remove_all(dir);
}

TEST_F(ImageModule, DecodingAndTheRgbaReplyHoldNotTheCallersThread) {
  std::vector<unsigned char> png = png_header(3, 1);
  png.resize(48, 0);
  std::thread::id replied;
  auto made = image("from_bytes", {{"bytes", as_json(png)}}, &replied);
  ASSERT_TRUE(made.ok) << made.value;
  // Both the decoding and the reply happened on a thread other than the test's own.
  EXPECT_NE(decoded_on_, std::this_thread::get_id());
  EXPECT_NE(replied, std::this_thread::get_id());
  EXPECT_EQ(image("rgba", {{"rid", made.value}}, &replied), ok(json(std::vector<int>(12, 7))));
  EXPECT_NE(replied, std::this_thread::get_id());
}

TEST_F(ImageModule, AllImagesTogetherHoldAtMostTheirPixelBound) {
  // Each declares 4096 x 4096 pixels, a quarter of the bound, in a few bytes:
  // its share is taken from the header before the decoder runs.
  std::vector<unsigned char> large = png_header(4096, 4096);
  large.resize(60, 0);
  std::vector<json> rids;
  // Four images of 16777216 pixels each hold 67108864, exactly kMaxHeldPixels.
  for (int i = 0; i < 4; ++i) {
    auto made = image("from_bytes", {{"bytes", as_json(large)}});
    ASSERT_TRUE(made.ok) << made.value;
    rids.push_back(made.value);
  }
  const std::string refusal =
      "the images may hold at most 67108864 pixels together (256 MiB of RGBA); 67108864 are "
      "held and this image has ";
  png_seen_.clear();
  EXPECT_EQ(image("from_bytes", {{"bytes", as_json(large)}}), err(refusal + "16777216"));
  // An empty record shows the refusal came from the header, before the decoder ran.
  EXPECT_TRUE(png_seen_.empty()) << "decoded past the bound";
  EXPECT_EQ(image("new", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}}),
            err(refusal + "1"));
  // The 2 x 2 bitmap needs 4 pixels and is refused from its header as well.
  EXPECT_EQ(image("from_bytes", {{"bytes", as_json(ico({dib_2x2()}))}}), err(refusal + "4"));

  // A closed image gives its pixels back.
  ASSERT_EQ(run(resources_, app_, "close", {{"rid", rids.back()}}), ok(nullptr));
  // Closing one image gives back 16777216 pixels, which is room for one more of the same size.
  EXPECT_TRUE(image("from_bytes", {{"bytes", as_json(large)}}).ok);
}

// A resource of another kind, to put under a rid the image commands must refuse.
struct Other final : desk::Resource {
  std::string_view kind() const override { return "Menu"; }
};

TEST_F(ImageModule, ARidOfAnotherKindIsNamedInTheRefusal) {
  desk::Rid rid = table_->add(std::make_shared<Other>());
  EXPECT_EQ(image("size", {{"rid", rid}}),
            err("resource " + std::to_string(rid) + " is of kind Menu, not Image"));
}

}  // namespace
