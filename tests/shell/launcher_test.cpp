// The real program under Xvfb, looked at from outside: its window, its start-up hook's traces,
// the tray and closing to it, and a second start.
#include "support/gui/child.h"
#include "support/gui/tray_host.h"
#include "support/gui/x11.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::Child;
using testing_support::eventually;
using testing_support::FakeTrayHost;
using testing_support::TempDir;
using testing_support::X11;
using namespace std::chrono_literals;

class Launcher : public testing::Test {
 protected:
  Launcher() { fs::create_directory(home_.path() / ".config"); }

  Child start(const std::string& log_name = "launcher.out") {
    return Child({PELTO_LAUNCHER_BINARY},
                 {{"HOME", home_.path().string()},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt},
                  {"XDG_CACHE_HOME", std::nullopt}},
                 home_.path() / log_name);
  }

  fs::path data_root() const { return home_.path() / ".local/share/pelto"; }
  fs::path autostart_entry() const { return home_.path() / ".config/autostart/Pelto Launcher.desktop"; }
  std::string launcher_log() const { return util::read_file(data_root() / "logs/launcher.log").value_or(""); }
  std::string output(const std::string& name = "launcher.out") const {
    return testing_support::read_text(home_.path() / name);
  }

  // The start-up hook has run its last step that leaves a file: the local API's.
  bool started_up() const { return fs::exists(data_root() / "local-api.json"); }

  TempDir home_;
};

TEST_F(Launcher, WithoutATrayItShowsItsWindowAndClosingItEndsTheProgram) {
  Child launcher = start();
  X11 x11;
  const auto window = x11.find_window("Pelto Suite", testing_support::kPatience);
  ASSERT_TRUE(window) << output();
  const auto geometry = x11.geometry(*window);
  EXPECT_EQ(geometry.width, 1000);
  EXPECT_EQ(geometry.height, 700);
  EXPECT_EQ(geometry.x, (x11.screen_width() - 1000) / 2);
  EXPECT_EQ(geometry.y, (x11.screen_height() - 700) / 2);
  EXPECT_EQ(x11.min_size(*window), std::make_pair(640, 480));
  EXPECT_TRUE(x11.has_icon(*window));

  ASSERT_TRUE(eventually([&] { return started_up(); })) << output();
  EXPECT_THAT(launcher_log(), HasSubstr(" bandeja indisponível: nenhuma bandeja do sistema nesta sessão"));
  EXPECT_EQ(testing_support::read_text(autostart_entry()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Pelto Launcher\nComment=Pelto Launcherstartup "
            "script\nExec=" +
                std::string(PELTO_LAUNCHER_BINARY) + " \nStartupNotify=false\nTerminal=false\n");

  // The page painted something: not one flat colour.
  testing_support::Capture shot;
  ASSERT_TRUE(eventually([&] {
    shot = x11.capture(geometry);
    return shot.colours() > 4;
  }));
  EXPECT_TRUE(shot.save_png(fs::path(PELTO_TEST_BINARY_DIR) / "launcher_window.png"));

  x11.request_close(*window);
  EXPECT_EQ(launcher.wait(testing_support::kPatience), 0) << output();
}

TEST_F(Launcher, WithATrayClosingHidesTheWindowAndTheMenuBringsItBackOrEndsIt) {
  FakeTrayHost host;
  Child launcher = start();
  X11 x11;
  const auto window = x11.find_window("Pelto Suite", testing_support::kPatience);
  ASSERT_TRUE(window) << output();
  const auto item = host.wait_for_item(testing_support::kPatience);
  ASSERT_TRUE(item) << output();
  EXPECT_EQ(host.item_id(*item), "principal");
  const auto menu = host.menu(*item);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].label, "Abrir o launcher");
  EXPECT_EQ(menu[1].label, "Sair");
  ASSERT_TRUE(eventually([&] { return started_up(); })) << output();
  EXPECT_THAT(launcher_log(), testing::Not(HasSubstr("bandeja")));

  // Closing only hides the window: the menu, handled after the close, shows it again, which
  // an ended program could not.
  x11.request_close(*window);
  ASSERT_TRUE(eventually([&] { return !x11.mapped(*window); }));
  ASSERT_TRUE(host.click(*item, menu[0].id));
  ASSERT_TRUE(eventually([&] { return x11.mapped(*window); }));
  EXPECT_TRUE(launcher.running());

  // A second start brings the hidden window back and ends; it starts no local API of its own.
  x11.request_close(*window);
  ASSERT_TRUE(eventually([&] { return !x11.mapped(*window); }));
  const std::string api = testing_support::read_text(data_root() / "local-api.json");
  Child second = start("second.out");
  EXPECT_EQ(second.wait(testing_support::kPatience), 0) << output("second.out");
  ASSERT_TRUE(eventually([&] { return x11.mapped(*window); }));
  EXPECT_TRUE(launcher.running());
  EXPECT_EQ(testing_support::read_text(data_root() / "local-api.json"), api);

  ASSERT_TRUE(host.click(*item, menu[1].id));
  EXPECT_EQ(launcher.wait(testing_support::kPatience), 0) << output();
}

TEST_F(Launcher, StartAtLoginIsWrittenWhenMissingAndLeftAloneWhenPresent) {
  // No .config folder: enabling fails and says why; the other steps still run.
  fs::remove(home_.path() / ".config");
  {
    Child launcher = start();
    ASSERT_TRUE(eventually([&] { return started_up(); })) << output();
    EXPECT_THAT(launcher_log(), HasSubstr(" autostart NÃO foi habilitado: No such file or directory\n"));
    EXPECT_THAT(launcher_log(), HasSubstr(" bandeja indisponível: "));
  }
  // An entry that names another program is not touched.
  fs::create_directories(autostart_entry().parent_path());
  const std::string other = "[Desktop Entry]\nType=Application\nExec=/outro/pelto-launcher \n";
  ASSERT_TRUE(util::write_file(autostart_entry(), other));
  fs::remove(data_root() / "local-api.json");
  {
    Child launcher = start();
    ASSERT_TRUE(eventually([&] { return started_up(); })) << output();
    EXPECT_EQ(testing_support::read_text(autostart_entry()), other);
  }
}

}  // namespace
