// The page author's reference, docs/api.md, against the driver: its table
// names exactly the actions the driver serves with each one's answer type and
// codes, every action has an example request, and every field it calls
// required is refused with the text it gives when the example leaves it out.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/action_table.h"
#include "gateway_fixture.h"
#include "support/source_tree.h"

namespace plintera::testing {
namespace {

using nlohmann::json;

struct DocumentedAction {
  std::string type;
  std::string success_code;
  std::string error_code;
  std::vector<std::pair<std::string, std::string>> required;  // field, refusal text
};

struct Reference {
  std::map<std::string, DocumentedAction> actions;  // the table
  std::map<std::string, json> examples;             // the json blocks' requests, by action
};

std::string unquoted(std::string cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
  return cell;
}

// The cells of a table row "| a | b |", trimmed.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream row(line.substr(1));
  std::string cell;
  while (std::getline(row, cell, '|')) {
    const auto first = cell.find_first_not_of(' ');
    cells.push_back(first == std::string::npos ? ""
                                               : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
  }
  return cells;
}

Reference read_reference() {
  std::ifstream in(source_path("docs/api.md"));
  EXPECT_TRUE(in) << "docs/api.md";
  Reference reference;
  const std::regex refusal(R"re(`(\w+)`: "([^"]*)")re");
  bool in_table = false;  // the table of actions: from "## Actions" to the next heading
  bool in_json = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("```")) {
      in_json = !in_json && line == "```json";
      continue;
    }
    if (in_json) {
      const json request = json::parse(line, nullptr, false);
      EXPECT_FALSE(request.is_discarded()) << line;
      if (request.is_object() && request.contains("action")) {
        const std::string action = request["action"];
        EXPECT_FALSE(reference.examples.count(action)) << "two examples of " << action;
        reference.examples[action] = request;
      }
      continue;
    }
    if (line.starts_with("#")) in_table = line == "## Actions";
    if (!in_table || !line.starts_with("| `")) continue;
    const std::vector<std::string> cells = cells_of(line);
    EXPECT_EQ(cells.size(), 5u) << line;
    if (cells.size() != 5) continue;
    DocumentedAction action{unquoted(cells[1]), unquoted(cells[2]), unquoted(cells[3]), {}};
    for (std::sregex_iterator it(cells[4].begin(), cells[4].end(), refusal), end; it != end; ++it) {
      action.required.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    EXPECT_TRUE(reference.actions.emplace(unquoted(cells[0]), action).second) << line;
  }
  return reference;
}

TEST(ApiReference, NamesEveryServedActionWithItsRowAndAnExample) {
  const Reference reference = read_reference();
  // The table's actions, and the three the driver serves without a row of
  // their own: the batch actions, answered before the table is read, and
  // the cancel of a toolpath generation, which answers with the default row.
  std::set<std::string> served = {"mergeGcodeBatch", "getMergedGcode", "cancelGeneration"};
  for (const auto& [name, row] : driver::api::actions()) served.insert(name);
  std::set<std::string> documented;
  for (const auto& [name, action] : reference.actions) documented.insert(name);
  EXPECT_EQ(documented, served);

  for (const auto& [name, action] : reference.actions) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(reference.examples.count(name)) << "no example request";
    if (name == "mergeGcodeBatch" || name == "getMergedGcode") continue;
    const driver::api::ActionSpec row = driver::api::spec(name);
    EXPECT_EQ(action.type, row.type);
    EXPECT_EQ(action.success_code, row.success_code);
    EXPECT_EQ(action.error_code, row.error_code);
  }
  for (const auto& [name, example] : reference.examples) {
    EXPECT_TRUE(reference.actions.count(name)) << "example of an action not in the table: " << name;
  }
}

class ApiReferenceOnTheMachine : public GatewayFixture {};

// On a connected, idle machine owned by the page: each documented example
// without one of its required fields is refused with the documented text,
// type and code, and nothing of it reaches the machine.
TEST_F(ApiReferenceOnTheMachine, RequiredFieldsAreRefusedAsDocumented) {
  const Reference reference = read_reference();
  connect_owner(1, "alice");
  ASSERT_TRUE(machine_state("Idle"));
  const SerialMark mark = serial_mark();
  std::size_t checked = 0;
  for (const auto& [name, action] : reference.actions) {
    for (const auto& [field, text] : action.required) {
      SCOPED_TRACE(name + " without " + field);
      ASSERT_TRUE(reference.examples.count(name));
      json request = reference.examples.at(name);
      ASSERT_TRUE(request.contains(field)) << "the example does not hold the field";
      request.erase(field);
      this->request(1, request);
      EXPECT_EQ(last(1), json({{"status", "error"},
                               {"type", action.type},
                               {"code", action.error_code},
                               {"data", {{"message", text}}},
                               {"message", text}}));
      ++checked;
    }
  }
  EXPECT_GE(checked, 18u);
  EXPECT_EQ(serial_mark().lines, mark.lines);
  EXPECT_EQ(serial_mark().realtime, mark.realtime);

  // The batch actions' refusals carry their documented type and code.
  const DocumentedAction& fetch = reference.actions.at("getMergedGcode");
  request(1, reference.examples.at("getMergedGcode"));
  EXPECT_EQ(last(1)["type"], fetch.type);
  EXPECT_EQ(last(1)["code"], fetch.error_code);
}

}  // namespace
}  // namespace plintera::testing
