// The asset table built from frontend-dist, and how the shell serves it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "desk/gtk/app_scheme.h"
#include "src/context/context.h"

namespace twk {
namespace {

// Reads the page from the source tree in binary mode so the bytes compare exactly; a missing file
// yields an empty string, which the callers assert against.
std::string start_page_source() {
  std::ifstream in(TWK_SOURCE_DIR "/frontend-dist/index.html", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, TheStartPageDecompressesAnewEachTime) {
  const std::string source = start_page_source();
  ASSERT_FALSE(source.empty());
  const desk::AssetTable table = embedded_assets();

  // Each lookup decompresses the stored entry into a buffer of its own.
  auto first = table.lookup("/index.html");
  auto second = table.lookup("/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::string(first->begin(), first->end()), source);
  EXPECT_EQ(*first, *second);
  // Different data pointers show that the two lookups return separate buffers, not one shared
  // buffer.
  EXPECT_NE(first->data(), second->data());
  first->assign(first->size(), 0);  // one buffer's change is not the other's
  EXPECT_EQ(std::string(second->begin(), second->end()), source);
  // The page is small and stored compressed.
  EXPECT_NEAR(static_cast<double>(source.size()), 2500, 100);
  // value holds the stored compressed bytes, which must come to less than half of the page.
  EXPECT_LT(table.entries()[0].value.size(), source.size() / 2);
}

TEST(EmbeddedAssets, OnlyTheStartPageIsThere) {
  const desk::AssetTable table = embedded_assets();
  // Lookup needs an exact key match: "/" is not mapped, and no case folding, slash trimming, slash
  // merging or NUL stripping applies.
  for (std::string_view key :
       {std::string_view("/"), std::string_view(""), std::string_view("index.html"),
        std::string_view("/index.htm"), std::string_view("/INDEX.HTML"),
        std::string_view("/index.html/"), std::string_view("//index.html"),
        std::string_view("/index.html\0", 12), std::string_view("/favicon.ico")})
    EXPECT_FALSE(table.lookup(key).has_value()) << key;
}

TEST(EmbeddedAssets, TableForm) {
  const desk::AssetTable table = embedded_assets();
  ASSERT_EQ(table.entries().size(), 1u);
  EXPECT_EQ(table.entries()[0].key, "/index.html");
  // One Brotli stream with a 22-bit window: the first four bits say so.
  ASSERT_FALSE(table.entries()[0].value.empty());
  EXPECT_EQ(table.entries()[0].value[0] & 0x0f, 0x0b);

  ASSERT_EQ(table.files.displacements.size(), 1u);
  // With a single entry the displacement table has one slot holding {0, 0}.
  EXPECT_EQ(table.files.displacements[0], (desk::Displacement{0, 0}));
  EXPECT_TRUE(table.global_hashes.empty());
  EXPECT_TRUE(table.page_hashes_by_key.displacements.empty());
  EXPECT_TRUE(table.page_hashes_by_key.entries.empty());
  // The empty page-hash table still shares its seed with the files table.
  EXPECT_EQ(table.page_hashes_by_key.seed, table.files.seed);
  EXPECT_TRUE(table.page_hashes("/index.html").empty());
  EXPECT_FALSE(table.page_hashes_by_key.find("/index.html").has_value());

  EXPECT_EQ(embedded_assets(), table);
}

TEST(AppScheme, RequestPathsToAssets) {
  const desk::AssetTable table = embedded_assets();
  const std::string source = start_page_source();
  for (std::string_view path : {"/", "/index.html"}) {
    // lookup_asset maps "/" to the start page and adds the text/html type, but "/index" is not
    // widened to "/index.html".
    auto served = desk::gtk::lookup_asset(table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->mime_type, "text/html");
    EXPECT_EQ(served->body, source);
  }
  for (std::string_view path : {"/index", "/app.js", "/api/vault/status"})
    EXPECT_FALSE(desk::gtk::lookup_asset(table, path)) << path;
}

}  // namespace
}  // namespace twk
