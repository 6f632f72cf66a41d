#pragma once
// The applied-settings summary of the status page: the tuning the card got and
// the default models and switches in force, as two titled groups of rows.
#include <string>
#include <vector>

#include "core/config.hpp"
#include "hardware/card.hpp"
#include "hardware/tune.hpp"
#include "tavro/json.hpp"

namespace tavro {

struct appliedItem {
  std::string k, v, hint;  // hint left out of the JSON when empty
};

struct appliedGroup {
  std::string title;
  std::vector<appliedItem> items;
};

// The sampler numbers of one catalog entry.
struct sampling {
  std::string id, name, style;
  double steps = 0, cfg = 0, fps = 0;
  std::string sampler;
  std::string text() const;
};

// What the summary reads; the catalog file is read as it stands (no custom entries, no translation).
struct AppliedInputs {
  const Config* cfg = nullptr;
  Tuning tuning;
  CardInfo card;
  fs::path catalogFile;
  std::string localModel;  // the local chat model's tag, "" for none
  std::string chatPreset;  // the preset the chat server got ("tavro-local" ...), "" before its start
};

std::vector<appliedGroup> applied(const AppliedInputs& in);
ojson appliedJSON(const std::vector<appliedGroup>& groups);
std::string keepAliveText(const std::string& value);
std::string joinNonEmpty(const std::string& separator, const std::vector<std::string>& parts);

}  // namespace tavro
