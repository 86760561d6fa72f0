// A service control manager with the semantics of the Win32 service functions, kept in this
// process.
//
// Services are entries with a configuration, a state, accepted controls and an access list.
// CreateService also writes the service's registry key into the registry store (below
// HKEY_LOCAL_MACHINE, "SYSTEM\CurrentControlSet\Services\<name>": Type, Start, ErrorControl,
// ImagePath, DisplayName, ObjectName); DeleteService removes the entry at once (handles that
// are still open keep working on it) and removes that key. A password given to CreateService
// is accepted and never kept.
//
// Running a service: there is no separate service process. StartService puts a stopped
// service into SERVICE_START_PENDING; a thread of this process that calls
// StartServiceCtrlDispatcher with a table naming the service then plays the service process:
// the service's main function runs on a new thread, control requests of ControlService run
// the registered handler on the dispatcher's thread (ControlService waits for the handler,
// at most 30 seconds), and the dispatcher returns once every service it started has reported
// SERVICE_STOPPED and its main function has returned (a main function that returns without a
// registered handler counts as stopped). A dispatcher that sees no start request of its
// services within 30 seconds fails with 1063; a start request that no dispatcher takes up
// within 30 seconds ends in SERVICE_STOPPED with exit code 1053. A service whose main function
// gets no thread ends in SERVICE_STOPPED with exit code 8; a dispatcher that could start none
// of the main functions asked for fails with that code.
//
// Access: a service handle carries the rights that the service's access list grants the
// process token (win32/security.h) at open time; opening the manager with more than connect,
// enumerate and lock-status rights needs the Administrators group.
#pragma once

#include "win32/types.h"

namespace win32 {

struct sc_handle_object;
struct service_status_object;
using SC_HANDLE = sc_handle_object*;
using SERVICE_STATUS_HANDLE = service_status_object*;
using SC_LOCK = void*;

// Manager rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Service rights.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Types, start types, error control.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// States, controls and the controls a service accepts.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char* lpBinaryPathName;
  char* lpLoadOrderGroup;
  DWORD dwTagId;
  char* lpDependencies;
  char* lpServiceStartName;
  char* lpDisplayName;
};

// Optional configuration.
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
struct SERVICE_DESCRIPTIONA {
  char* lpDescription;
};
enum SC_ACTION_TYPE { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };
struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;
};
struct SERVICE_FAILURE_ACTIONSA {
  DWORD dwResetPeriod;
  char* lpRebootMsg;
  char* lpCommand;
  DWORD cActions;
  SC_ACTION* lpsaActions;
};

// The service process side.
using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
struct SERVICE_TABLE_ENTRYA {
  char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Functions of the manager. BOOL results are nonzero on success; failures set the thread's
// last error (win32/last_error.h).
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name, DWORD access, DWORD type,
                         DWORD start_type, DWORD error_control, const char* binary_path, const char* load_order_group,
                         DWORD* tag, const char* dependencies, const char* account, const char* password);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// The configuration and its strings in one buffer; 122 and the size in `*needed` when the
// buffer is too small.
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size, DWORD* needed);
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD level, void* info);
BOOL QueryServiceConfig2A(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size, DWORD* needed);
// While the database is locked StartService fails with 1055.
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

}  // namespace win32
