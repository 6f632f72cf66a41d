// The panel as the launcher wires it: its routes read and move that launcher's parts.
#include <gtest/gtest.h>

#include "start/panel_env.hpp"
#include "support/studio.hpp"

using namespace tavro;
using namespace fakes;

TEST(PanelEnv, ThePanelReadsAndMovesTheLauncherItIsBuiltFrom) {
  Studio st(false);
  Launcher& l = *st.launcher;
  PanelParts parts(l);
  Panel panel(panelEnv(l, parts));

  l.card.set(CardInfo{24576, "Radeon", "amd", ""});
  EXPECT_EQ(panel.stateDocument(tavro::access{"admin", true})["gpu"]["vendor"], "amd");
  EXPECT_EQ(panel.env.settings.card().name, "Radeon");

  st.app->setPhase(phaseRunning, "");
  panel.env.actions.stopAll();
  EXPECT_EQ(st.app->snapshot().phase, phaseStopped);
}
