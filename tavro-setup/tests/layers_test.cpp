// The installer's layer check: GTK is the view's alone, so the wizard's logic stays testable
// without a display; a method of ours named like a system call is no system call.
#include <gtest/gtest.h>

#include "support.hpp"
#include "tavro/platform/process.hpp"

using namespace setup_test;

TEST(Layers, TheToolkitOutsideTheViewIsNamedLineByLine) {
  tavro::testing::TempDir t;
  put(t.path / "gtk_view.cpp", "#include <gtk/gtk.h>\n#include <glib.h>\n");
  put(t.path / "wizard.cpp", "#include <glib.h>\n// #include <gtk/gtk.h>\n#include \"wizard.hpp\"\n#  include <gio/gio.h>\n");
  put(t.path / "sub/page.hpp", "#include <cairo.h>\n#include <gdk/gdk.h>\n");
  put(t.path / "setup.cpp", "bool stop(Handle& h, Handle* p) { return h.kill() && p->kill(); }\n");
  fs::path script = fs::path(TAVRO_SOURCE_DIR) / "scripts/check-platform-boundary";

  auto r = tavro::platform::runProgram({"bash", script.string(), "--toolkit-only-in", "gtk_view.*", t.path.string()});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.exitCode, 1);
  std::string d = t.path.string();
  EXPECT_EQ(r.value.output, d + "/sub/page.hpp:1:#include <cairo.h>\n" + d + "/sub/page.hpp:2:#include <gdk/gdk.h>\n" + d +
                                "/wizard.cpp:1:#include <glib.h>\n" + d + "/wizard.cpp:4:#  include <gio/gio.h>\n");

  // without the option the toolkit is any file's business
  r = tavro::platform::runProgram({"bash", script.string(), t.path.string()});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.exitCode, 0) << r.value.output;
}
