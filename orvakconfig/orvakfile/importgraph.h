// The graph of imports met during one parse: files and snippets as nodes,
// "imports" as edges. An edge that would close a cycle is refused, which is
// what stops a file or snippet from importing itself for ever.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::orvakconfig::orvakfile {

// Node name to the names it imports, in order of first import.
using adjacency = std::map<std::string, std::vector<std::string>, std::less<>>;

class importGraph {
 public:
  void addNode(const std::string& name);
  void addNodes(const std::vector<std::string>& names);
  // Edges are left in place.
  void removeNode(const std::string& name);
  void removeNodes(const std::vector<std::string>& names);
  bool exists(std::string_view name) const;
  bool areConnected(std::string_view from, std::string_view to) const;
  Error addEdge(const std::string& from, const std::string& to);
  // Stops at the first error.
  Error addEdges(const std::string& from, const std::vector<std::string>& tos);
  // Whether `goal` is reachable from `start` through at least one edge.
  bool willCycle(std::string_view start, std::string_view goal) const;

 private:
  std::set<std::string, std::less<>> nodes_;
  adjacency edges_;
};

}  // namespace orvak::orvakconfig::orvakfile
