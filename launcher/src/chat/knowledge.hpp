#pragma once
// The knowledge collections: each folder under openwebui/knowledge becomes one
// collection of the chat server, its Markdown files uploaded when their bytes change.
#include <vector>

#include "core/paths.hpp"
#include "services/clients.hpp"
#include "tavro/json.hpp"
#include "tavro/log.hpp"

namespace tavro {

// The collections that exist after the run, as the presets attach them
// ({"type": "collection", "id", "name", "description"}), in folder-name order.
// Never fails; it logs. State: data/knowledge.json. me: the account the studio writes with; foreign
// gets the collections of another account under a studio collection's name, left alone.
std::vector<json> syncKnowledge(const apiClient& client, const Paths& p, Logger& log, const std::string& me = "",
                                std::vector<std::string>* foreign = nullptr);

}  // namespace tavro
