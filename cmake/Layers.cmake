# The arrows between the folders: what each folder's code may include
# besides its own folder (SUTURA_LAYER_<folder>; "include" is the public
# header, include/sutura), and which of the watched outside libraries it may
# include (SUTURA_EXTERNAL_<folder>). A library target sees only the folders
# its arrows reach (sutura_layer below), so an include across a missing arrow
# does not compile; the Layering test reads the same table for what the
# compiler cannot see: system headers, header-only folders and relative
# includes.

# The POSIX calls for files, events, time and processes belong to platform/.
set(SUTURA_POSIX_HEADERS sys unistd.h fcntl.h pthread.h dirent.h poll.h signal.h sched.h pwd.h time.h dlfcn.h
    semaphore.h termios.h)
set(SUTURA_WATCHED_EXTERNALS libavformat libavcodec libavutil libswresample libswscale curl openssl nlohmann
    gtest gmock benchmark ${SUTURA_POSIX_HEADERS})
set(SUTURA_LAYER_include "")
set(SUTURA_LAYER_platform include)
set(SUTURA_EXTERNAL_platform ${SUTURA_POSIX_HEADERS})
set(SUTURA_LAYER_host platform include)
set(SUTURA_LAYER_ap4 "")
set(SUTURA_EXTERNAL_ap4 openssl)
set(SUTURA_LAYER_support platform host include)
set(SUTURA_LAYER_streams ap4 platform support include)
set(SUTURA_LAYER_avglue platform support include)
set(SUTURA_EXTERNAL_avglue libavformat libavcodec libavutil)
set(SUTURA_LAYER_hls ap4 avglue streams support platform include)
set(SUTURA_EXTERNAL_hls libavformat libavcodec libavutil)
set(SUTURA_LAYER_merge ap4 avglue streams support platform include)
set(SUTURA_EXTERNAL_merge libavformat libavcodec libavutil)
set(SUTURA_LAYER_exporter ap4 hls merge streams support platform host include)
set(SUTURA_LAYER_hostlib/common host platform include)
set(SUTURA_LAYER_hostlib/player host platform include)
set(SUTURA_EXTERNAL_hostlib/player curl openssl)
set(SUTURA_LAYER_cli ap4 host platform include)
set(SUTURA_EXTERNAL_cli nlohmann)

# sutura_layer(FOLDER TARGET...): the TARGETs are built from FOLDER and see
# only the folders FOLDER may include, through a folder of links
# (layers/FOLDER) made here. Includes are written from the project root
# ("ap4/core/Ap4Types.h").
function(sutura_layer folder)
  # The compiler follows the arrows of the headers too: the view holds every
  # folder reachable from this one.
  set(reach ${folder})
  set(next ${SUTURA_LAYER_${folder}})
  while(next)
    list(POP_FRONT next seen)
    if(NOT seen IN_LIST reach)
      list(APPEND reach ${seen})
      list(APPEND next ${SUTURA_LAYER_${seen}})
    endif()
  endwhile()
  set(view ${PROJECT_BINARY_DIR}/layers/${folder})
  # An arrow taken out of the table takes its link with it (links only:
  # never a removal that could follow one into the sources).
  file(GLOB_RECURSE links LIST_DIRECTORIES true ${view}/*)
  foreach(link IN LISTS links)
    file(RELATIVE_PATH name ${view} ${link})
    if(IS_SYMLINK ${link} AND NOT name IN_LIST reach)
      file(REMOVE ${link})
    endif()
  endforeach()
  set(dirs ${view})
  foreach(seen IN LISTS reach)
    if(seen STREQUAL "include")
      list(APPEND dirs ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
    elseif(NOT EXISTS ${view}/${seen})
      get_filename_component(parent ${view}/${seen} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${seen} ${view}/${seen} SYMBOLIC)
    endif()
  endforeach()
  foreach(target IN LISTS ARGN)
    target_include_directories(${target} PRIVATE ${dirs})
  endforeach()
endfunction()
