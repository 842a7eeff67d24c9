# Source lists gathered by glob.
#   tvv_exclude_sources(VAR REGEX): drops from the list VAR the files whose path inside the source
#   tree ("/" and the path from the tree's root, e.g. "/zsdk/tests/a.cpp") matches REGEX. The
#   checkout's own location may hold any folder name (a clone under /work/tests/), so a filter
#   never looks at the path above the tree.
function(tvv_exclude_sources var regex)
  set(kept "")
  foreach(file IN LISTS ${var})
    file(RELATIVE_PATH inside ${CMAKE_SOURCE_DIR} ${file})
    if(NOT "/${inside}" MATCHES "${regex}")
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
