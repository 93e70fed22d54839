# Build-time settings of the manifest that packaging may change. Included by src/CMakeLists.txt,
# where the application library that compiles the manifest is defined.

# The key that signs releases, fixed when the program is built: the base64 text (152 characters)
# of a minisign public-key file. The default is the manifest's own key; a maker who signs with
# another key configures it here. Nothing at run time can change it.
set(VEMRO_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkNEQzhGRTIxRjY3RkU3MApSV1J3L21jZjRvL2MvSmtEMDJDbHlUL0hXSDdmSEhwUEpZalJ4VElMNHk1NjBBQ3F3Q1JRL283dgo="
  CACHE STRING "Release-signing public key of the update client (base64 of a minisign public-key file)")
string(LENGTH "${VEMRO_UPDATER_PUBKEY}" _vemro_pubkey_length)
if(NOT _vemro_pubkey_length EQUAL 152 OR NOT VEMRO_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "VEMRO_UPDATER_PUBKEY must be the 152-character base64 text of a minisign public-key file")
endif()

# The package-kind marker that the executable carries ("DEB", "RPM", "APP", "MSI", "NSS"; empty
# for a build that is not packaged). The packaging step sets it here, or rewrites the four bytes
# of the section ".vemro_pkgkind" (the text padded with NUL) in a built executable with
# objcopy --update-section.
set(VEMRO_PACKAGE_KIND "" CACHE STRING "Package-kind marker of the executable: DEB, RPM, APP, MSI, NSS or empty")
string(LENGTH "${VEMRO_PACKAGE_KIND}" _vemro_kind_length)
if(_vemro_kind_length GREATER 3 OR NOT VEMRO_PACKAGE_KIND MATCHES "^[A-Z]*$")
  message(FATAL_ERROR "VEMRO_PACKAGE_KIND must be at most three upper-case letters")
endif()

set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/updater_settings.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEMRO_UPDATER_PUBKEY=\"${VEMRO_UPDATER_PUBKEY}\"")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/bundle_type.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "VEMRO_PACKAGE_KIND=\"${VEMRO_PACKAGE_KIND}\"")
