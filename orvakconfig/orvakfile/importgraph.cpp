/*
 * Holds the nodes and import edges of one parse and refuses an edge whose target already leads
 * back to its source. addEdge needs both ends in nodes_, so callers add nodes first; it then asks
 * willCycle and leaves an edge it already holds as it is. Removing a node does not touch edges_,
 * so areConnected and willCycle still follow its edges.
 */
#include "orvakconfig/orvakfile/importgraph.h"

#include <algorithm>

namespace orvak::orvakconfig::orvakfile {

void importGraph::addNode(const std::string& name) { nodes_.insert(name); }

void importGraph::addNodes(const std::vector<std::string>& names) {
  for (const std::string& n : names) addNode(n);
}

void importGraph::removeNode(const std::string& name) { nodes_.erase(name); }

void importGraph::removeNodes(const std::vector<std::string>& names) {
  for (const std::string& n : names) removeNode(n);
}

bool importGraph::exists(std::string_view name) const { return nodes_.find(name) != nodes_.end(); }

bool importGraph::areConnected(std::string_view from, std::string_view to) const {
  auto it = edges_.find(from);
  if (it == edges_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), to) != it->second.end();
}

Error importGraph::addEdge(const std::string& from, const std::string& to) {
  if (!exists(from) || !exists(to)) return Error::New("one of the nodes does not exist");
  // The walk starts at the target: with a to b and b to c stored, adding c to a goes from a over b
  // to c, finds the source and is refused.
  if (willCycle(to, from)) return Errorf("a cycle of imports exists between {} and {}", from, to);
  if (areConnected(from, to)) return Error();
  edges_[from].push_back(to);
  return Error();
}

Error importGraph::addEdges(const std::string& from, const std::vector<std::string>& tos) {
  for (const std::string& to : tos) {
    // Edges added before the failing one stay in the graph.
    if (Error err = addEdge(from, to)) return err;
  }
  return Error();
}

bool importGraph::willCycle(std::string_view start, std::string_view goal) const {
  // The views point into the strings of edges_, which must not change during the walk.
  std::set<std::string_view> visited;
  std::vector<std::string_view> stack;
  auto push_children = [&](std::string_view node) {
    auto it = edges_.find(node);
    if (it == edges_.end()) return;
    // Reversed, so the walk visits children in import order.
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  };
  push_children(start);
  while (!stack.empty()) {
    const std::string_view node = stack.back();
    stack.pop_back();
    if (!visited.insert(node).second) continue;
    if (node == goal) return true;
    push_children(node);
  }
  return false;
}

}  // namespace orvak::orvakconfig::orvakfile
