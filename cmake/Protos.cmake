# Python message classes generated from quorvane/src/quorvane/proto/*.proto at build time.
#
# protoc is the one bundled with grpcio-tools (`python -m grpc_tools.protoc`), so that the
# generated code matches the protobuf runtime installed beside it. The .proto files are mapped
# to the include path quorvane_rs/api/v1/, so the generated modules land in
# ${QUORVANE_PROTO_PY_DIR}/quorvane_rs/api/v1/ and import each other as quorvane_rs.api.v1.*_pb2.
# No __init__.py is generated: quorvane_rs itself is the extension module, which sets __path__.
#
# Results: target quorvane_protos_py, QUORVANE_PROTO_PY_DIR (add it to sys.path),
# QUORVANE_PYTHON_EXE (an interpreter with grpc_tools and the protobuf runtime, cached).

set(QUORVANE_PROTO_PY_DIR "${CMAKE_BINARY_DIR}/proto_py")

function(_qv_python_has_grpc_tools exe result)
  execute_process(COMMAND "${exe}" -c "import grpc_tools.protoc, google.protobuf"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT QUORVANE_PYTHON_EXE)
  set(_qv_candidates)
  foreach(var Python3_EXECUTABLE Python_EXECUTABLE)
    if(${var})
      list(APPEND _qv_candidates "${${var}}")
    endif()
  endforeach()
  list(APPEND _qv_candidates "${CMAKE_SOURCE_DIR}/.venv/bin/python")
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    list(APPEND _qv_candidates "${Python3_EXECUTABLE}")
  endif()
  foreach(exe IN LISTS _qv_candidates)
    if(EXISTS "${exe}")
      _qv_python_has_grpc_tools("${exe}" _qv_ok)
      if(_qv_ok)
        set(QUORVANE_PYTHON_EXE "${exe}" CACHE FILEPATH "Python with grpc_tools and protobuf, for protoc and the proto tests")
        break()
      endif()
    endif()
  endforeach()
endif()

if(NOT QUORVANE_PYTHON_EXE)
  if(SKBUILD)
    message(FATAL_ERROR "No Python with grpc_tools found: the wheel needs the generated message classes")
  endif()
  message(WARNING "No Python with grpc_tools found: Python message classes and their tests are skipped")
  return()
endif()

execute_process(COMMAND "${QUORVANE_PYTHON_EXE}" -c
                        "import grpc_tools, os; print(os.path.join(os.path.dirname(grpc_tools.__file__), '_proto'))"
                OUTPUT_VARIABLE _qv_wkt_dir OUTPUT_STRIP_TRAILING_WHITESPACE)

set(_qv_proto_src "${CMAKE_SOURCE_DIR}/quorvane/src/quorvane/proto")
file(GLOB _qv_protos CONFIGURE_DEPENDS "${_qv_proto_src}/*.proto")
set(_qv_pb2_dir "${QUORVANE_PROTO_PY_DIR}/quorvane_rs/api/v1")
set(_qv_pb2_files)
foreach(proto IN LISTS _qv_protos)
  get_filename_component(stem "${proto}" NAME_WE)
  list(APPEND _qv_pb2_files "${_qv_pb2_dir}/${stem}_pb2.py")
endforeach()

add_custom_command(
  OUTPUT ${_qv_pb2_files}
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${QUORVANE_PROTO_PY_DIR}"
  COMMAND "${QUORVANE_PYTHON_EXE}" -m grpc_tools.protoc "-Iquorvane_rs/api/v1=${_qv_proto_src}" "-I${_qv_wkt_dir}"
          "--python_out=${QUORVANE_PROTO_PY_DIR}" ${_qv_protos}
  DEPENDS ${_qv_protos}
  COMMENT "Generating Python message classes"
  VERBATIM)
add_custom_target(quorvane_protos_py ALL DEPENDS ${_qv_pb2_files})

if(SKBUILD)
  install(FILES ${_qv_pb2_files} DESTINATION quorvane_rs/api/v1)
endif()
