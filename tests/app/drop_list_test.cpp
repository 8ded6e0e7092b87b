// Files dropped on the window: the list the file manager hands over, and
// the conversions it starts.
#include "app/drop_list.h"

#include <unistd.h>

#include <climits>

#include "app/main_window.h"
#include "app_support.h"

// Escapes decode whatever the case of their hex digits: %C3%BC becomes the two bytes of one UTF-8
// letter and %2f a slash. A percent sign without two hex digits after it stays as it is and is no
// failure; an escape that yields a NUL is.
TEST(DropList, PercentEscapesAreDecoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a%20b", "/a b"},
      {"/%C3%BCber%2fx",
       "/\xC3\xBC"
       "ber/x"},
      {"/100%", "/100%"},  // no digits after it: kept
      {"/%zz%4", "/%zz%4"},
      {"/plain", "/plain"},
  };
  for (const auto& [in, out] : cases) {
    std::string decoded;
    EXPECT_TRUE(PercentDecode(in, decoded)) << in;
    EXPECT_EQ(decoded, out) << in;
  }
  std::string decoded;
  EXPECT_FALSE(PercentDecode("/a%00b", decoded)) << "no file name holds a NUL";
}

TEST(DropList, LocalFilesAreTakenInOrder) {
  char host[HOST_NAME_MAX + 1] = {};
  // One byte less than the array is offered, so the last zero stays and the name is terminated
  // even if it was cut short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string list =
      "# a comment\r\n"
      "file:///home/u/first%20disc.bin\r\n"
      "\r\n"
      "FILE://localhost/home/u/second.iso\r\n"
      "file://" +
      std::string(host) +
      "/home/u/third.img\n"
      "file:/home/u/fourth.nrg\n"
      "/home/u/fifth plain path.mdf\n"
      "file://elsewhere.example/home/u/remote.iso\r\n"
      "http://example.com/web.iso\r\n"
      "file:///bad%00name.iso\r\n"
      "file:relative.iso\r\n"
      "file:///with%23hash.iso#fragment\r\n"
      "some text that is no file\r\n"
      "file:///last.cso";
  // Seven entries survive. For /with%23hash.iso#fragment the fragment has to be cut before
  // decoding: the other way round, the decoded # would end the path at /with. The last entry
  // counts although no line end follows it.
  EXPECT_EQ(ParseDropList(list),
            (std::vector<std::string>{"/home/u/first disc.bin", "/home/u/second.iso", "/home/u/third.img",
                                      "/home/u/fourth.nrg", "/home/u/fifth plain path.mdf", "/with#hash.iso",
                                      "/last.cso"}));
  EXPECT_TRUE(ParseDropList("").empty());
  // The length is given because a string built from the bare literal would end at its first NUL
  // and be empty.
  EXPECT_TRUE(ParseDropList(std::string("\0\n\0", 3)).empty());
}

TEST_F(WindowTest, DroppedFilesAreConvertedInOrderUntilOneFails) {
  WriteFile(Path("one.img"), PlainImage(8, 1));
  WriteFile(Path("three.img"), PlainImage(8, 3));
  const std::string list =
      "file://" + Path("one.img") + "\r\nfile://" + Path("two.img") + "\r\nfile://" + Path("three.img") + "\r\n";
  gui::DropHook(window, list);
  // The whole list makes a single event; the conversions run only when the events are drained.
  ASSERT_EQ(window.events.size(), 1u);
  gui::DrainEvents(window);
  EXPECT_TRUE(Exists(Path("one.iso")));
  ASSERT_EQ(shownRequesters.size(), 1u) << "the missing second file is reported";
  // The message, the image it concerns, and the reason on a line of its own.
  EXPECT_EQ(shownRequesters[0].body,
            "Error: object not found\nImage: " + Path("two.img") + "\nNo such file or directory");
  EXPECT_FALSE(Exists(Path("three.iso"))) << "the files after a failure are not converted";
  EXPECT_EQ(window.busyCount, 0u);
}

// one.img exists and could be converted, so the missing one.iso shows that the drop made while
// busy was discarded, not kept for later.
TEST_F(WindowTest, DropsDuringAConversionOrWithoutFilesAreIgnored) {
  WriteFile(Path("one.img"), PlainImage(8, 1));
  gui::SetBusy(window, true);
  gui::DropHook(window, "file://" + Path("one.img"));
  gui::SetBusy(window, false);
  gui::DropHook(window, "just some text");
  EXPECT_TRUE(window.events.empty());
  gui::DrainEvents(window);
  EXPECT_FALSE(Exists(Path("one.iso")));
}

TEST_F(WindowTest, StartUpNamesGoThroughTheSameConversions) {
  WriteFile(Path("a.img"), PlainImage(4, 1));
  // The content is made like that of the other two, which leaves the name to set this file apart.
  WriteFile(Path("b.txt"), PlainImage(4, 2));
  WriteFile(Path("c.img"), PlainImage(4, 3));
  EXPECT_FALSE(gui::ConvertDroppedNames(window, {"a.img", "b.txt", "c.img"}));
  EXPECT_TRUE(Exists(Path("a.iso")));
  EXPECT_FALSE(Exists(Path("c.iso")));
  ASSERT_EQ(shownRequesters.size(), 1u);
  EXPECT_EQ(shownRequesters[0].body, "Error: unsupported diskimage format\nImage: b.txt");
  // c.img converts on its own, so it was the failure of b.txt that held it back before, and that
  // failure does not carry over to a later call.
  EXPECT_TRUE(gui::ConvertDroppedNames(window, {"c.img"}));
  EXPECT_TRUE(Exists(Path("c.iso")));
}
