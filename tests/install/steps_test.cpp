/*
 * Checks two gates that an install step passes through, both judged on the text as written.
 * resolve_script joins a step's script path to the artifact folder or refuses it with one specific
 * reason, and is_loopback_url tells whether an address is plain HTTP to this machine. Each is
 * driven by a table in which near misses sit beside accepted forms. When a script has several
 * faults, the reason reported depends on the order of the checks, and the table pins that order.
 */
#include "install/steps.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using install::InstallError;
using install::steps::is_loopback_url;
using install::steps::resolve_script;
using testing::Eq;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;

TEST(ResolveScript, JoinsAcceptedScriptsAndNamesTheReasonOfEachRefusal) {
  const std::filesystem::path artifact = "/data/downloads/pelto-sarn_1.4.2";
  const std::string longest = std::string(197, 'a') + ".js";  // 200 bytes
  // One byte over the limit: 198 letters and three for ".js" make 201.
  const std::string too_long = std::string(198, 'a') + ".js";
  struct Case {
    std::string script;
    // Empty marks a refusal; the loop below then expects reason instead.
    std::optional<std::string> joined;  // the accepted result
    std::string reason;                 // the refusal's reason otherwise
  };
  // The length comes before the extension, since an empty script is reported for its length. The
  // backslash precedes the walk over the components, and the extension comes last. Any ".." is
  // refused, even in dist/../x.js, which would still end inside the artifact folder. A bare ".js"
  // counts as a name without an extension, and the extension is compared with case.
  const Case cases[] = {
      {"dist/database/seed.js", "/data/downloads/pelto-sarn_1.4.2/dist/database/seed.js", ""},
      {"./seed.mjs", "/data/downloads/pelto-sarn_1.4.2/./seed.mjs", ""},
      {"tools/x.cjs", "/data/downloads/pelto-sarn_1.4.2/tools/x.cjs", ""},
      {"dist//./x.js", "/data/downloads/pelto-sarn_1.4.2/dist//./x.js", ""},  // joined as written
      {longest, "/data/downloads/pelto-sarn_1.4.2/" + longest, ""},
      {"", std::nullopt, "comprimento fora do aceito"},
      {too_long, std::nullopt, "comprimento fora do aceito"},
      {"dist\\seed.js", std::nullopt, "barra invertida não é aceita"},
      {"../dist\\seed.js", std::nullopt, "barra invertida não é aceita"},  // the backslash is checked first
      {"/opt/x.js", std::nullopt, "caminho precisa ser relativo"},
      {"/../x.js", std::nullopt, "caminho precisa ser relativo"},  // the first offending component decides
      {"../x.js", std::nullopt, "caminho não pode subir de diretório"},
      {"dist/../../x.js", std::nullopt, "caminho não pode subir de diretório"},
      {"dist/../x.js", std::nullopt, "caminho não pode subir de diretório"},
      {"../seed.ts", std::nullopt, "caminho não pode subir de diretório"},  // before the extension
      {"seed.ts", std::nullopt, "só script Node (.js, .mjs, .cjs)"},
      {"seed.JS", std::nullopt, "só script Node (.js, .mjs, .cjs)"},
      {"seed", std::nullopt, "só script Node (.js, .mjs, .cjs)"},
      {".js", std::nullopt, "só script Node (.js, .mjs, .cjs)"},
      {"dist/.js", std::nullopt, "só script Node (.js, .mjs, .cjs)"},
      {"seed.", std::nullopt, "só script Node (.js, .mjs, .cjs)"},
      {"seed.js.bak", std::nullopt, "só script Node (.js, .mjs, .cjs)"},
      {".", std::nullopt, "só script Node (.js, .mjs, .cjs)"},
  };
  for (const auto& c : cases) {
    const auto result = resolve_script(artifact, c.script);
    if (c.joined) {
      ASSERT_THAT(result, IsOk()) << c.script;
      // Path equality goes element by element, so a "." that had been normalised away would show
      // up as a difference.
      EXPECT_EQ(*result, std::filesystem::path(*c.joined)) << c.script;
      continue;
    }
    // The error must carry the script exactly as given together with the reason, so that the
    // message can quote it.
    EXPECT_THAT(result, FailsWith(InstallError(InstallError::ScriptPath{c.script, c.reason}))) << c.script;
  }
}

TEST(ResolveScript, DisplaysTheScriptAsTheStepCarriedIt) {
  const auto result = resolve_script("/x", "../x.js");
  EXPECT_THAT(result, FailsWithText(Eq("caminho de script recusado (../x.js): caminho não pode subir de diretório")));
}

TEST(ResolveScript, WorksOnARelativeArtifactFolderToo) {
  EXPECT_EQ(resolve_script("downloads/app_1", "a/b.js").value(), std::filesystem::path("downloads/app_1/a/b.js"));
  // A trailing slash on the folder must not change the result.
  EXPECT_EQ(resolve_script("downloads/app_1/", "b.cjs").value(), std::filesystem::path("downloads/app_1/b.cjs"));
}

TEST(IsLoopbackUrl, AcceptsOnlyPlainHttpToTheThreeLoopbackSpellings) {
  struct Case {
    // A std::string and not a C string, so that the case with an embedded NUL keeps its full 19
    // bytes; a C string would end at the slash and look acceptable.
    std::string url;
    bool expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/health", true},
      {"http://localhost/status?x=1", true},
      {"http://localhost", true},
      {"http://[::1]:3000/", true},
      {"http://[::1]/health", true},  // a bracketed host without a port is taken whole
      {"http://localhost#top", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:/health", true},  // an empty port is no port
      {"https://localhost/", false},
      {"HTTP://localhost/", false},
      {"http://LOCALHOST/", false},
      {"http://127.0.0.2:80/", false},
      {"http://0.0.0.0:80/", false},
      {"http://localhostx:80/", false},
      {"http://localhost.:80/", false},
      // The port must be a number a client can use.
      {"http://localhost:abc/", false},
      {"http://localhost:99999/", false},
      {"http://localhost:80x/", false},
      // A user part sends the request elsewhere, or carries credentials.
      {"http://127.0.0.1:1@evil.example/", false},
      {"http://localhost@evil.example/", false},
      {"http://@localhost/", false},
      {"http://user:pw@localhost/", false},
      // Other spellings of a loopback address are not the host as written.
      {"http://127.1/", false},
      {"http://2130706433/", false},
      {"http://local%68ost/", false},
      {"http://[0:0::1]/", false},
      {"http://[::1%25lo]/", false},
      // Malformed addresses.
      {"http:///localhost/", false},
      {"http:/localhost/", false},
      {"http://", false},
      {"http://localhost /x", false},
      {"http://localhost/a b", false},
      {std::string("http://localhost/\0x", 19), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_url(c.url), c.expected) << c.url;
  }
}

}  // namespace
