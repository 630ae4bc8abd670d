/*
 * Checks that firstDropFolder looks only at the first path and keeps its folder part, including
 * the trailing separator.
 */
#include "jobs/drop_paths.h"

#include <gtest/gtest.h>

namespace pixcrate {
namespace {

TEST(FirstDropFolder, FolderPartWithItsSeparator) {
  EXPECT_EQ(firstDropFolder({}), u"");
  EXPECT_EQ(firstDropFolder({u"a.png", u"/x/b.png"}), u"");
  EXPECT_EQ(firstDropFolder({u"/x/y/a.png"}), u"/x/y/");
  EXPECT_EQ(firstDropFolder({u"C:\\d\\a.png"}), u"C:\\d\\");
}

}  // namespace
}  // namespace pixcrate
