// The compiled Windows resources (the build's resources/tarnwick.res) hold
// the icon group, the version record and the manifest, and agree with the
// icon file, the manifest file and the product information.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/context/product.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Numeric Windows resource type identifiers for icon image, icon group, version and manifest, and
// the language identifier for English (United States).
constexpr std::uint32_t kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;
constexpr std::uint32_t kEnglishUs = 1033;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // On failure this only records the error and returns no bytes, so parsing goes on with an empty
  // input and finds no resources.
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads n bytes little-endian, highest address first; bytes 0x34 0x12 with n = 2 give 0x1234, and
// b.at throws past the end.
std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

struct Resource {
  std::uint32_t language = 0;
  Bytes data;
};

// A .res file: resource headers (sizes, type, name, language), each followed
// by its data, everything aligned to four bytes. Only numeric types and
// names are expected here.
std::map<std::pair<std::uint32_t, std::uint32_t>, Resource> parse_res(const Bytes& res) {
  // Keyed by (type, name); a repeated pair keeps only its last data.
  std::map<std::pair<std::uint32_t, std::uint32_t>, Resource> out;
  std::size_t at = 0;
  // Eight bytes hold the two size fields; a shorter tail is ignored.
  while (at + 8 <= res.size()) {
    const std::uint32_t data_size = le(res, at, 4);
    const std::uint32_t header_size = le(res, at + 4, 4);
    // 0xFFFF in the first word of the type or name field means a numeric identifier follows in the
    // next word, at offsets 10 and 14.
    EXPECT_EQ(le(res, at + 8, 2), 0xFFFFu) << "type given by name";
    EXPECT_EQ(le(res, at + 12, 2), 0xFFFFu) << "resource given by name";
    const std::uint32_t type = le(res, at + 10, 2);
    const std::uint32_t name = le(res, at + 14, 2);
    // The header length is taken from the file, so data starts header_size bytes past the entry's
    // start.
    const std::size_t data = at + header_size;
    if (data + data_size > res.size()) {
      ADD_FAILURE() << "resource cut off";
      break;
    }
    if (type != 0) {  // the leading empty entry marks the file format
      Resource& r = out[{type, name}];
      // The header ends with the language word, a four-byte version and four-byte characteristics,
      // so the language sits ten bytes before the data.
      r.language = le(res, data - 10, 2);
      r.data.assign(res.begin() + static_cast<std::ptrdiff_t>(data),
                    res.begin() + static_cast<std::ptrdiff_t>(data + data_size));
    }
    // The next header begins at the following four-byte boundary; data ending at offset 0x45 moves
    // on to 0x48.
    at = align4(data + data_size);
  }
  return out;
}

// One node of a version record: key, value bytes, children.
struct VersionNode {
  std::string key;
  // A node's bytes are length, value length and type words, the UTF-16 key, padding, the value,
  // padding, then child nodes.
  std::uint32_t type = 0;  // 1: text value
  Bytes value;
  std::vector<VersionNode> children;
};

std::string ascii_of_utf16(const Bytes& b, std::size_t at, std::size_t end, std::size_t* past) {
  std::string s;
  // Stops at a zero unit or at end, and each unit is cut to one char, so only ASCII keys come
  // through intact; *past lands just after the terminator.
  while (at + 1 < end && le(b, at, 2) != 0) {
    s += static_cast<char>(le(b, at, 2));
    at += 2;
  }
  if (past) *past = at + 2;
  return s;
}

VersionNode parse_version_node(const Bytes& b, std::size_t at) {
  VersionNode node;
  // The length covers the whole node, children included, and bounds every read below.
  const std::size_t length = le(b, at, 2);
  const std::size_t value_length = le(b, at + 2, 2);
  node.type = le(b, at + 4, 2);
  const std::size_t end = at + length;
  std::size_t p = 0;
  node.key = ascii_of_utf16(b, at + 6, end, &p);
  // The value starts at the first four-byte boundary after the key's terminator.
  p = align4(p);
  // Text values count UTF-16 units, binary ones bytes.
  const std::size_t value_bytes = node.type == 1 ? value_length * 2 : value_length;
  node.value.assign(b.begin() + static_cast<std::ptrdiff_t>(p),
                    b.begin() + static_cast<std::ptrdiff_t>(std::min(p + value_bytes, end)));
  p = align4(p + value_bytes);
  // Children follow until fewer than six header bytes remain; a zero-length child stops the loop
  // instead of reading the same spot forever.
  while (p + 6 <= end) {
    node.children.push_back(parse_version_node(b, p));
    const std::size_t child_length = le(b, p, 2);
    if (child_length == 0) break;
    p = align4(p + child_length);
  }
  return node;
}

// The text runs up to its terminator, so the trailing zero unit is dropped.
std::string text_value(const VersionNode& node) {
  return ascii_of_utf16(node.value, 0, node.value.size(), nullptr);
}

class WindowsResources : public testing::Test {
 protected:
  // Skips when the .res file was not built; otherwise each test gets a fresh parse.
  void SetUp() override {
    const std::filesystem::path path =
        std::filesystem::path(TWK_BINARY_DIR) / "resources/tarnwick.res";
    if (!std::filesystem::exists(path))
      GTEST_SKIP() << "no x86_64-w64-mingw32-windres at configure time: " << path;
    resources_ = parse_res(read_file(path));
  }
  // A missing resource records a failure and returns a static empty one, so callers can still
  // compare its data.
  const Resource& at(std::uint32_t type, std::uint32_t name) {
    static const Resource none;
    auto it = resources_.find({type, name});
    if (it == resources_.end()) {
      ADD_FAILURE() << "no resource " << type << "/" << name;
      return none;
    }
    return it->second;
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, Resource> resources_;
};

// The map iterates sorted by (type, name), so the keys must appear in exactly this order with
// nothing extra, each in English (United States).
TEST_F(WindowsResources, HoldsExactlyTheIconsVersionAndManifestInEnglishUs) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
  for (const auto& [key, resource] : resources_) {
    keys.push_back(key);
    EXPECT_EQ(resource.language, kEnglishUs) << key.first << "/" << key.second;
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
      {kIcon, 1}, {kIcon, 2},          {kIcon, 3},    {kIcon, 4},    {kIcon, 5},
      {kIcon, 6}, {kGroupIcon, 32512}, {kVersion, 1}, {kManifest, 1}};
  EXPECT_EQ(keys, want);
}

TEST_F(WindowsResources, IconGroupListsTheIconFilesSixImages) {
  const Bytes ico = read_file(std::filesystem::path(TWK_SOURCE_DIR) / "icons/icon.ico");
  const Bytes& group = at(kGroupIcon, 32512).data;
  // An icon group is a six-byte header (reserved, type 1 for icons, count) and one 14-byte entry
  // per image: width, height, colour count, reserved, planes, bit count, byte size and resource
  // identifier; 6 + 6 * 14 is 90 bytes.
  ASSERT_EQ(group.size(), 6u + 6 * 14);
  EXPECT_EQ(le(group, 0, 2), 0u);
  EXPECT_EQ(le(group, 2, 2), 1u);
  ASSERT_EQ(le(group, 4, 2), 6u);
  // A side of 0 is the icon format's way of writing 256.
  const std::uint32_t sides[] = {16, 24, 32, 48, 64, 0};
  for (std::uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    const std::size_t e = 6 + 14 * i;
    EXPECT_EQ(group[e], sides[i]);
    EXPECT_EQ(group[e + 1], sides[i]);
    EXPECT_EQ(group[e + 2], 0u);  // colour count
    EXPECT_EQ(le(group, e + 4, 2), 1u);
    EXPECT_EQ(le(group, e + 6, 2), 32u);
    EXPECT_EQ(le(group, e + 12, 2), i + 1);  // image resources 1 to 6
    // Each image is the icon file's, byte for byte.
    const std::size_t ico_entry = 6 + 16 * i;
    const std::size_t bytes = le(ico, ico_entry + 8, 4);
    const std::size_t offset = le(ico, ico_entry + 12, 4);
    EXPECT_EQ(le(group, e + 8, 4), bytes);
    EXPECT_EQ(at(kIcon, i + 1).data,
              Bytes(ico.begin() + static_cast<std::ptrdiff_t>(offset),
                    ico.begin() + static_cast<std::ptrdiff_t>(offset + bytes)));
  }
}

TEST_F(WindowsResources, VersionRecord) {
  const VersionNode root = parse_version_node(at(kVersion, 1).data, 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  // The fixed part of the version record is thirteen four-byte fields, 52 bytes.
  ASSERT_EQ(root.value.size(), 52u);
  const struct {
    std::size_t offset;
    std::uint32_t value;
    const char* what;
  } fixed[] = {
      {0, 0xFEEF04BD, "signature"},
      {8, 0x00010001, "file version 1.1"},
      {12, 0, "file version .0.0"},
      {16, 0x00010001, "product version 1.1"},
      {20, 0, "product version .0.0"},
      {24, 0x3F, "flag mask"},
      {28, 0, "flags"},
      {32, 0x00040004, "Windows NT, 32-bit interface"},
      {36, 1, "application"},
      {40, 0, "subtype"},
      {44, 0, "date"},
      {48, 0, "date"},
  };
  // Each version field packs major and minor in the first word and build and revision in the
  // second, so 0x00010001 then 0 is 1.1.0.0.
  for (const auto& f : fixed) EXPECT_EQ(le(root.value, f.offset, 4), f.value) << f.what;

  ASSERT_EQ(root.children.size(), 2u);
  const VersionNode& strings = root.children[0];
  EXPECT_EQ(strings.key, "StringFileInfo");
  ASSERT_EQ(strings.children.size(), 1u);
  // The block key is the language and code page in hex, which the Translation value below must
  // match.
  EXPECT_EQ(strings.children[0].key, "000004b0");
  std::map<std::string, std::string> table;
  // A repeated key keeps its last value.
  for (const VersionNode& s : strings.children[0].children) table[s.key] = text_value(s);
  const desk::ProductInfo product = twk::product_info();
  const std::map<std::string, std::string> want = {
      {"CompanyName", "twk"},
      {"FileDescription", product.name},
      {"FileVersion", product.version.text()},
      {"ProductName", product.name},
      {"ProductVersion", product.version.text()},
  };
  // Map equality demands these five strings and no others.
  EXPECT_EQ(table, want);
  EXPECT_EQ(product.name, "Tarnwick");
  EXPECT_EQ(product.version.text(), "1.1.0");

  const VersionNode& vars = root.children[1];
  EXPECT_EQ(vars.key, "VarFileInfo");
  ASSERT_EQ(vars.children.size(), 1u);
  EXPECT_EQ(vars.children[0].key, "Translation");
  // Stored as two little-endian words, language 0x0000 then code page 0x04b0.
  EXPECT_EQ(vars.children[0].value, (Bytes{0x00, 0x00, 0xb0, 0x04}));  // neutral, 1200
}

TEST_F(WindowsResources, ManifestIsTheCommonControlsDependencyOnly) {
  const Bytes manifest =
      read_file(std::filesystem::path(TWK_SOURCE_DIR) / "resources/tarnwick.manifest");
  // The embedded manifest must equal the source file byte for byte.
  EXPECT_EQ(at(kManifest, 1).data, manifest);
  const std::string text(manifest.begin(), manifest.end());
  for (const char* part :
       {R"(manifestVersion="1.0")", R"(type="win32")",
        R"(name="Microsoft.Windows.Common-Controls")", R"(version="6.0.0.0")",
        R"(processorArchitecture="*")", R"(language="*")", R"(publicKeyToken="6595b64144ccf1df")"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // None of these elements may appear anywhere in the text.
  for (const char* absent : {"requestedExecutionLevel", "dpiAware", "compatibility", "trustInfo"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // Equal first and last positions allow at most one dependency element.
  EXPECT_EQ(text.find("<dependency>"), text.rfind("<dependency>"));
}

}  // namespace
