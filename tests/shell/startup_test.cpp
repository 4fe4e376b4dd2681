// What the program does before its window: the check for a display, in a table and as
// the real program started without one, and loading Qt's own texts in Chinese (the
// window's tests show them in the error box and the log's menu).
#include <gtest/gtest.h>

#include <csignal>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "shell/display_check.h"
#include "shell/qt_translation.h"
#include "support/run_process.h"

namespace quorvel {
namespace {

TEST(DisplayCheck, FindsADisplayOrPlatformInTheEnvironmentOrOnTheCommandLine) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool available;
  } cases[] = {
      {{}, {}, false},
      {{{"HOME", "/root"}, {"TERM", "xterm"}}, {}, false},
      {{{"DISPLAY", ":0"}}, {}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {}, true},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, {}, true},
      // Set but empty is as good as unset: Qt finds nothing there either.
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, {}, false},
      {{}, {"-platform", "offscreen"}, true},
      {{}, {"--platform", "vnc"}, true},
      // A -platform without its name, or the name alone, is no platform.
      {{}, {"-platform"}, false},
      {{}, {"-platform", ""}, false},
      {{}, {"offscreen"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"quorvel"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    const auto env = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string trace;
    for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
    for (const std::string& w : words) trace += w + " ";
    EXPECT_EQ(display_available(argv, env), c.available) << trace;
  }
}

// The program itself with an environment cleared of every display: one line that says
// so and names quorvel-scan, instead of Qt's abort.
TEST(DisplayCheck, TheProgramWithoutADisplaySaysSoInOneLineAndFails) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/usr/bin/env", "-i", QUORVEL_BINARY},
        {"/usr/bin/env", "-i", "DISPLAY=", "QT_QPA_PLATFORM=", QUORVEL_BINARY}}) {
    const test::ProcessResult result = test::run_process(argv);
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_NE(result.err.find("DISPLAY"), std::string::npos);
    EXPECT_NE(result.err.find("quorvel-scan 网址"), std::string::npos);
  }
}

// A platform without X11 (offscreen here) starts the window as any other: it runs until
// it is stopped, and does not crash on the X11 close-request filter.
TEST(DisplayCheck, TheProgramRunsOnAPlatformOtherThanX11) {
  test::ChildProcess program({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", QUORVEL_BINARY});
  const test::ProcessResult result = program.finish(std::chrono::seconds(2));
  EXPECT_EQ(result.signal, SIGKILL)
      << "ended by itself: exit " << result.exit_code << ", " << result.err;
}

TEST(QtTranslation, GivesQtsOwnTextsInChineseAndLeavesThemEnglishWithoutTheCatalogue) {
  int argc = 1;
  char name[] = "startup_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const auto ok = [] { return QCoreApplication::translate("QPlatformTheme", "OK"); };

  const QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  EXPECT_FALSE(install_qt_chinese(app, empty.path()));
  EXPECT_FALSE(install_qt_chinese(app, empty.path() + "/missing"));
  EXPECT_EQ(ok(), "OK");

  EXPECT_TRUE(install_qt_chinese(app));
  EXPECT_EQ(ok(), QString::fromUtf8("确定"));
  EXPECT_EQ(QCoreApplication::translate("QWidgetTextControl", "Select All"),
            QString::fromUtf8("全选"));
}

}  // namespace
}  // namespace quorvel
