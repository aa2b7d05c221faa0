/*
 * Checks how a value node holds binary data: in an extension the first stored byte is its code and
 * the rest is the payload. The tests go from setting bytes and code, through copying or viewing
 * the caller's buffer, to writing and reading files, where the payload travels without the code.
 * Nodes of other kinds must come through the same calls unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fileutil.h"
#include "temp_dir.h"
#include "tree_builders.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;
using namespace std::literals;

namespace {

// Takes the stored form, code byte first: "\x07" is code 7 with an empty payload.
JexRef Ext(std::string_view bytes) {
  JexRef v = NewValue(TypeExt);
  v->bin().Set(bytes);
  return v;
}

TEST(BinaryValue, ExtKeepsItsCodeByte) {
  JexRef v = Ext("\x05");
  v->SetBinary("\xAB\xCD", false);
  EXPECT_EQ(v->Type(), TypeExt);
  EXPECT_EQ(v->bin().view(), "\x05\xAB\xCD");
  EXPECT_EQ(v->BinLen(), 2);
  EXPECT_EQ(v->Binary(), "\xAB\xCD");
  EXPECT_EQ(v->BinExtType(), 5);

  v->SetExtType(0x21);
  EXPECT_EQ(v->bin().view(), "\x21\xAB\xCD");
}

TEST(BinaryValue, EmptyExt) {
  JexRef a = NewValue(TypeExt);
  // With nothing stored there is no code byte to leave out, so the length must come out as 0, not
  // -1.
  EXPECT_EQ(a->BinExtType(), 0);
  EXPECT_EQ(a->BinLen(), 0);
  EXPECT_EQ(a->Binary(), "");
  a->SetExtType(0x21);
  EXPECT_EQ(a->bin().view(), "\x21");

  JexRef b = NewValue(TypeExt);
  // Without a code byte in storage the node becomes a plain binary, and the ExtType set here is
  // cleared with it.
  b->ExtType = 5;
  b->SetBinary("\x01\x02", true);
  EXPECT_EQ(b->Type(), TypeBinary);
  EXPECT_EQ(b->ExtType, 0);
  EXPECT_EQ(b->Binary(), "\x01\x02");
  EXPECT_EQ(b->BinExtType(), 0);
}

TEST(BinaryValue, CopyOrShareTheCallersBytes) {
  std::string buf = "abc";
  JexRef shared = NewValue(TypeBinary);
  shared->ExtType = 7;
  shared->SetBinary(buf, false);
  JexRef copied = NewValue(TypeBinary);
  copied->SetBinary(buf, true);
  // Changing the buffer after both calls tells them apart: the node given false views it and sees
  // the X, the one given true has its own copy.
  buf[0] = 'X';
  EXPECT_EQ(shared->Binary(), "Xbc");
  EXPECT_EQ(shared->ExtType, 7);
  EXPECT_EQ(copied->Binary(), "abc");

  // Setting the code of an extension that views outside bytes never writes them.
  JexRef ext = NewValue(TypeExt);
  ext->bin().SetView(buf);
  ext->SetExtType('Y');
  EXPECT_EQ(buf, "Xbc");
  EXPECT_EQ(ext->bin().view(), "Ybc");

  // A copy from the node's own bytes.
  copied->SetBinary(copied->Binary().substr(1), true);
  EXPECT_EQ(copied->Binary(), "bc");
}

TEST(BinaryValue, OtherKindsAreLeftAlone) {
  testsupport::TempDir dir;
  const std::string path = dir.File("x.bin");
  JexRef s = Text("abc");
  s->SetBinary("zz", true);
  s->SetExtType(3);
  EXPECT_EQ(s->Type(), TypeString);
  EXPECT_EQ(s->str().view(), "abc");
  EXPECT_EQ(s->BinLen(), 0);
  // No error does not mean that a file was written: on a string the call returns quietly.
  EXPECT_FALSE(s->SaveBinaryToFile(path));
  EXPECT_FALSE(utils::FileIsExists(path));
  EXPECT_FALSE(s->SetBinaryFromFile("/nonexistent/file"));
  EXPECT_EQ(s->str().view(), "abc");
}

TEST(BinaryValue, Files) {
  testsupport::TempDir dir;
  const std::string path = dir.File("payload.bin");

  // The sv suffix keeps the zero byte inside the payload; a plain literal would end there.
  JexRef ext = Ext("\x09\x01\x02\x00\x03"sv);
  ASSERT_FALSE(ext->SaveBinaryToFile(path));
  EXPECT_EQ(utils::ReadFile(path).first, "\x01\x02\x00\x03"sv);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // file must have mode 0644, with 077 mode 0600.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  JexRef bin = NewValue(TypeBinary);
  ASSERT_FALSE(bin->SetBinaryFromFile(path));
  EXPECT_EQ(bin->Binary(), "\x01\x02\x00\x03"sv);

  JexRef ext2 = Ext("\x07");
  ASSERT_FALSE(ext2->SetBinaryFromFile(path));
  EXPECT_EQ(ext2->BinExtType(), 7);
  EXPECT_EQ(ext2->Binary(), "\x01\x02\x00\x03"sv);

  // An empty extension writes an empty file.
  ASSERT_FALSE(NewValue(TypeExt)->SaveBinaryToFile(path));
  // The file held four bytes before, so this also shows that old content is cut off.
  EXPECT_EQ(utils::ReadFile(path).first, "");

  // A failed read leaves the node unchanged; a failed open is reported.
  EXPECT_TRUE(bin->SetBinaryFromFile(dir.File("missing")));
  EXPECT_EQ(bin->BinLen(), 4);
  EXPECT_TRUE(bin->SaveBinaryToFile(dir.File("no/such/dir")));
}

}  // namespace
