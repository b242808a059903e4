// Trimming the memory of this process and its descendants.
//
// The program's pages run in child processes of the web engine. When the
// window goes to the tray or is minimised, the whole process tree gives its
// memory back to the system: this process returns free heap pages, and every
// descendant is asked to page out its private writable memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace melvra::platform {

// One running process and the process that started it.
struct ProcessLink {
  pid_t pid = 0;
  pid_t parent = 0;
  bool operator==(const ProcessLink&) const = default;
};

// Every process of the system with its parent, as /proc lists them now.
// Processes that end during the walk are left out.
std::vector<ProcessLink> process_links();

// The processes that descend from `root` (not `root` itself), in the order
// they were found: passes over `links` are repeated, each adding the
// processes whose parent is already known, until a pass adds nothing.
std::vector<pid_t> descendants_of(pid_t root, std::span<const ProcessLink> links);

// `descendants_of` over the live process table.
std::vector<pid_t> descendant_processes(pid_t root);

// Asks the kernel to page out the private writable mappings of `pid`.
// Returns the number of bytes advised, or why nothing could be advised
// (the process is gone, or this process may not act on it).
std::expected<std::size_t, std::string> page_out_process(pid_t pid);

// The Linux stand-in for emptying the working sets of the process tree: free
// heap pages of this process go back to the system (the C library's heap and,
// when the program runs on it, mimalloc's) and every descendant is paged out.
// Every failure is ignored; a process that cannot be reached is skipped.
void trim_process_tree_memory();

}  // namespace melvra::platform
