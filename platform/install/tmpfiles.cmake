# Run by `cmake --install`: writes the systemd-tmpfiles entry that makes, at
# every boot, the folder where the service account keeps its named mutexes
# (/run is a memory file system: a folder made once at install is gone after a
# reboot). The account is KS_SERVICE_ACCOUNT from the environment of the
# install, else the value the build was configured with; the entry names its
# numeric id (the folder's name), looked up now.
set(account "${KS_SERVICE_ACCOUNT_CONFIGURED}")
if(DEFINED ENV{KS_SERVICE_ACCOUNT} AND NOT "$ENV{KS_SERVICE_ACCOUNT}" STREQUAL "")
  set(account "$ENV{KS_SERVICE_ACCOUNT}")
endif()
if(NOT account MATCHES "^[A-Za-z_][A-Za-z0-9_.-]*$")
  message(FATAL_ERROR "KS_SERVICE_ACCOUNT '${account}' is not an account name")
endif()
set(dir "${KS_TMPFILES_DIR_CONFIGURED}")
if(NOT IS_ABSOLUTE "${dir}")
  set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
endif()
set(entry "$ENV{DESTDIR}${dir}/kestrum.conf")
execute_process(COMMAND id -u "${account}" OUTPUT_VARIABLE uid RESULT_VARIABLE uidFailed
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND id -g "${account}" OUTPUT_VARIABLE gid RESULT_VARIABLE gidFailed
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(text "# The folders of the Kestrum services' named mutexes, made at every boot.\n")
string(APPEND text "# Type Path Mode User Group Age\n")
string(APPEND text "d /run/kestrum 0755 root root -\n")
if(uidFailed OR gidFailed OR uid STREQUAL "")
  message(WARNING "No account '${account}' on this machine: ${entry} names no account folder. "
                  "Create the account, then install again (KS_SERVICE_ACCOUNT=NAME cmake --install ...).")
else()
  # Numeric ids: the folder's name is the id anyway, and the entry holds
  # without a look-up at boot.
  string(APPEND text "# The folder of the account ${account}:\n")
  string(APPEND text "d /run/kestrum/${uid} 0700 ${uid} ${gid} -\n")
endif()
message(STATUS "Installing: ${entry} (account ${account})")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
file(WRITE "${entry}" "${text}")
