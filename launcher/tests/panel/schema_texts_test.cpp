// The settings pages speak of the system the studio runs on: Linux folders and programs, in
// both languages, never a Windows drive, a backslash path or a Windows-only tool.
#include <gtest/gtest.h>

#include "panel/schema.hpp"
#include "tavro/i18n.hpp"

namespace tavro {
const char* launcherTextTable();
}

using namespace tavro;

TEST(SettingsSchema, HintsNameLinuxFoldersAndProgramsInBothLanguages) {
  registerTextTable(launcherTextTable());
  SchemaInputs in;
  in.values = {{"BIND_HOST", "0.0.0.0"}};  // the network hint is shown
  in.lanURL = "http://192.168.1.5:8081";
  in.promptSource = "local";
  in.defaultModelDir = "/opt/tavro/data/comfyui/models";
  const char* windowsOnly[] = {"Windows", "\\", "D:", "E:", "C:", "Program Files", "HWiNFO", ".exe"};
  for (const char* lang : {"ru", "en"}) {
    setLang(lang);
    for (const auto& page : settingsPages(in))
      for (const auto& f : page.Fields)
        for (const std::string* text : {&f.Label, &f.Desc, &f.Ph, &f.Section})
          for (const char* word : windowsOnly)
            EXPECT_EQ(text->find(word), std::string::npos) << lang << " " << page.ID << " " << f.Key << ": " << *text;
  }
  setLang("ru");
  for (const auto& page : settingsPages(in))
    for (const auto& f : page.Fields)
      if (f.Key == "EXTRA_MODELS_DIRS") {
        EXPECT_EQ(f.Ph, "~/AI/models;/mnt/data/SD");
      }
}
