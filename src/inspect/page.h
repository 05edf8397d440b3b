// The inspector's web page, built into the executable from the files in
// src/inspect/page/ (see cmake/embed_files.cmake).
#pragma once

#include <span>
#include <string_view>

namespace inspect {

struct PageFile {
  std::string_view path;  // "/index.html"
  std::string_view contentType;
  std::string_view data;
};

std::span<const PageFile> PageFiles();

}  // namespace inspect
