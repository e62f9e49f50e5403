# Shared build settings for the runtime, its tools and tests.

if(SKERRY_SANITIZE)
  add_compile_options(-fsanitize=${SKERRY_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SKERRY_SANITIZE})
  add_compile_definitions(SKERRY_GUEST_BASE=0x600000000000ULL)
endif()

# Flags for code that follows the project's conventions (no exceptions, no RTTI, warnings on).
function(skerry_conventions target)
  target_compile_options(${target} PRIVATE ${SKERRY_WARNINGS} ${SKERRY_SRC_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
