// The page's one client of the core: every command it may call, with the arguments object the
// command takes and what it answers, grouped as the core's command table groups them. Pages call
// `core.NAME(args)` and `facilities.FACILITY.OPERATION(args)`; nothing else names a command.
// commands.test.ts holds these names against the table the build prints from the core.
import { invoke } from "./bridge";
import type {
  AddOwnedRobotRequest,
  AiModel,
  AiModelSyncResult,
  Calibration,
  CalibrationAnswer,
  CalibrationConfig,
  CommandLog,
  CommandLogFilters,
  CommandLogWithRobot,
  ConfigConfig,
  DiscoveredKioskRobot,
  HardwareConfig,
  KioskPairingInfo,
  KioskPairingPause,
  KioskUpdateStatus,
  LerobotUpdateStatus,
  OwnedRobot,
  OwnedRobotWithRobot,
  PaginatedResult,
  PaginationParameters,
  PairedKioskRobot,
  PiCredentials,
  RemoteCalibrationConfig,
  RemoteConfig,
  RemoteInferenceConfig,
  RemoteTeleopConfig,
  RobotTemplate,
  SetupStatus,
  SystemInfo,
  TeleopConfig,
  UpdateMetadata,
  BatteryData,
  WifiNetwork,
} from "./records";

// A command's arguments object and its answer; only the types are of use. A command that answers
// nothing (JSON null) has the answer void.
interface Row<Args, Answer> {
  readonly args: Args;
  readonly answer: Answer;
}
type NoArgs = Record<string, never>;

function row<Args extends object = NoArgs, Answer = void>(): Row<Args, Answer> {
  return {} as Row<Args, Answer>;
}

type Nickname = { nickname: string };
type Id = { id: string };
// A kiosk's robot service: its port is the kiosk's usual one when left out.
type KioskService = { host: string; port?: number; token: string };
type CalibrationFile = { robotType: string; nickname: string };

const COMMANDS = {
  // Robot registry
  add_owned_robot: row<{ request: AddOwnedRobotRequest }, OwnedRobot>(),
  get_owned_robots: row<NoArgs, OwnedRobotWithRobot[]>(),
  get_owned_robot_by_id: row<Id, OwnedRobotWithRobot | null>(),
  get_owned_robot_by_nickname: row<Nickname, OwnedRobotWithRobot | null>(),
  delete_owned_robot: row<Id>(),
  get_all_robots: row<NoArgs, RobotTemplate[]>(),
  get_robot_by_id: row<Id, RobotTemplate | null>(),
  upsert_robot_template: row<{ robotType?: string | null; robotName?: string | null }, RobotTemplate>(),

  // Command log
  add_command_log: row<{ commandLog: CommandLog }, CommandLog>(),
  update_command_log: row<{ commandLog: CommandLog }, CommandLog>(),
  get_command_log: row<Id, CommandLog | null>(),
  delete_command_log: row<Id, boolean>(),
  delete_all_command_logs: row<NoArgs, boolean>(),
  get_command_logs_paginated: row<
    { filters: CommandLogFilters; pagination: PaginationParameters },
    PaginatedResult<CommandLogWithRobot>
  >(),

  // Logs and runtime folders
  get_log_dir: row<NoArgs, string>(),
  clear_log_dir: row<NoArgs, number>(),
  get_log_tail_all: row<{ maxLines?: number; maxLinesPerFile?: number }, string[]>(),
  get_frontend_log_tail: row<{ maxLines?: number }, string[]>(),
  write_frontend_log: row<{ level: string; message: string }>(),
  get_lerobot_quorin_dir: row<NoArgs, string>(),

  // Application
  get_app_mode: row<NoArgs, boolean>(),
  get_pi_username: row<NoArgs, string>(),

  // Protected form of the page's persisted secrets
  protect_secret: row<{ plain: string }, string>(),
  unprotect_secret: row<{ protected: string }, string>(),

  // Robot link over SSH
  connect: row<{ config: RemoteConfig } & Nickname, boolean>(),
  disconnect: row<{ config: RemoteConfig } & Nickname, boolean>(),
  start_robot: row<{ config: RemoteConfig } & Nickname, boolean>(),
  stop_robot: row<{ config: RemoteConfig } & Nickname, boolean>(),
  is_connected: row<{ config: RemoteConfig } & Nickname, boolean>(),
  is_robot_started: row<{ config: RemoteConfig } & Nickname, boolean>(),

  // Device settings
  get_system_info: row<NoArgs, SystemInfo>(),
  get_battery_data: row<NoArgs, BatteryData>(),
  set_pi_password: row<{ username?: string | null; password: string }>(),
  get_ssh_password_changed_status: row<NoArgs, boolean>(),
  set_ssh_password_changed_status: row<{ changed: boolean }>(),
  // The access point's address once it is up.
  set_access_point: row<{ ssid: string; password: string }, string | null>(),
  is_access_point_active: row<NoArgs, boolean>(),
  set_wifi: row<{ ssid: string }, string>(),
  connect_to_wifi: row<{ ssid: string; password: string; security?: string | null }, string>(),
  scan_wifi_networks: row<NoArgs, WifiNetwork[]>(),
  get_current_wifi_connection: row<NoArgs, WifiNetwork | null>(),
  disconnect_from_wifi: row<NoArgs, string>(),

  // Teleoperation, inference and calibration
  start_teleop: row<{ config: TeleopConfig }, string>(),
  stop_teleop: row<Nickname, string>(),
  is_teleop_active: row<Nickname, boolean>(),
  get_active_teleop_sessions: row<NoArgs, string[]>(),
  start_remote_teleop: row<{ config: RemoteTeleopConfig }, string>(),
  stop_remote_teleop: row<Nickname, string>(),
  get_active_remote_teleops: row<NoArgs, string[]>(),
  get_active_remote_inferences: row<NoArgs, string[]>(),
  start_remote_inference: row<{ config: RemoteInferenceConfig }, string>(),
  stop_remote_inference: row<Nickname, string>(),
  auto_calibrate: row<{ config: CalibrationConfig }>(),
  remote_auto_calibrate: row<{ config: RemoteCalibrationConfig }>(),
  detect_config: row<{ config: ConfigConfig }, unknown>(),

  // Robot configuration and calibration files
  read_config: row<Nickname, HardwareConfig>(),
  write_config: row<Nickname & { config: HardwareConfig }>(),
  read_remote_config: row<Nickname, RemoteConfig>(),
  write_remote_config: row<Nickname & { config: RemoteConfig }>(),
  read_calibration: row<CalibrationFile, CalibrationAnswer>(),
  write_calibration: row<CalibrationFile & { calibration: Calibration }>(),
  // Milliseconds since the epoch; null when there is no calibration file.
  get_calibration_modified_at: row<CalibrationFile, number | null>(),

  // Kiosk host and pairing, kiosk side
  start_kiosk_host: row<Nickname, string>(),
  stop_kiosk_host: row<Nickname, string>(),
  is_kiosk_host_active: row<Nickname, boolean>(),
  get_kiosk_pairing_info: row<NoArgs, KioskPairingInfo>(),
  kiosk_pairing_dialog_closed: row(),
  get_kiosk_pairing_paused: row<NoArgs, KioskPairingPause>(),
  kiosk_resume_pairing: row<{ address: string }, KioskPairingInfo>(),

  // Kiosk robots, desktop side
  discover_pairable_robots: row<{ timeoutMs?: number }, DiscoveredKioskRobot[]>(),
  pair_with_kiosk_robot: row<{ host: string; code: string; clientName?: string | null }, PairedKioskRobot>(),
  request_kiosk_pairing_modal: row<{ host: string; port?: number }, string>(),
  start_kiosk_robot: row<KioskService, string>(),
  stop_kiosk_robot: row<KioskService, string>(),
  get_kiosk_robot_status: row<KioskService, string>(),
  check_kiosk_robot_connection: row<KioskService, string>(),
  send_model_to_kiosk_robot: row<KioskService & { repoId: string; modelName: string }, string>(),

  // AI model library
  add_ai_model: row<{ model: AiModel }, AiModel>(),
  update_ai_model: row<{ model: AiModel }, AiModel>(),
  get_ai_model: row<Id, AiModel | null>(),
  delete_ai_model: row<Id, boolean>(),
  get_ai_models_paginated: row<{ pagination: PaginationParameters }, PaginatedResult<AiModel>>(),
  sync_ai_models_from_cache: row<NoArgs, AiModelSyncResult>(),
  download_ai_model_from_huggingface: row<{ repoId: string; modelName?: string | null }, string>(),
  get_ai_model_cache_path: row<NoArgs, string>(),

  // Runtime installation and updates
  setup_check: row<NoArgs, SetupStatus>(),
  setup_marker_check: row<NoArgs, SetupStatus>(),
  setup_run: row<{ force: boolean }>(),
  setup_reset: row(),
  setup_desktop_extras_check: row<NoArgs, SetupStatus>(),
  setup_desktop_extras_run: row(),
  check_lerobot_update: row<NoArgs, LerobotUpdateStatus>(),
  kiosk_update_check: row<NoArgs, KioskUpdateStatus>(),
  kiosk_setup_update: row(),
  kiosk_setup_repair: row(),
  debug_check_updates: row<NoArgs, string>(),
};

// Names the page calls that no command of the core carries: the core refuses each with
// "Command NAME not found", and the page shows its fallback.
const UNANSWERED = {
  get_pi_credentials: row<NoArgs, PiCredentials>(),
};

// The window shell's facilities the page calls, as "plugin:FACILITY|OPERATION".
const FACILITIES = {
  dialog: {
    message: row<{ message: string; title?: string; kind?: "info" | "warning" | "error" }>(),
    // True for OK, false for Cancel or a closed dialog.
    confirm: row<{ message: string; title?: string }, boolean>(),
  },
  opener: {
    open_path: row<{ path: string }>(),
    open_url: row<{ url: string }>(),
  },
  process: {
    exit: row<{ code: number }>(),
    restart: row(),
  },
  updater: {
    // null when no newer release is published.
    check: row<NoArgs, UpdateMetadata | null>(),
    download_and_install: row<{ onEvent: null; rid: number }>(),
  },
};

// A call of a command; its arguments object may be left out when every argument is optional.
type Call<R> =
  R extends Row<infer Args, infer Answer>
    ? NoArgs extends Args
      ? (args?: Args) => Promise<Answer>
      : (args: Args) => Promise<Answer>
    : never;

type Client<Table> = { [Name in keyof Table]: Call<Table[Name]> };

function client<Table extends object>(table: Table, commandOf: (name: string) => string): Client<Table> {
  const calls = Object.keys(table).map((name) => {
    const command = commandOf(name);
    return [name, (args: Record<string, unknown> = {}) => invoke(command, args)];
  });
  return Object.fromEntries(calls) as Client<Table>;
}

export const core = client({ ...COMMANDS, ...UNANSWERED }, (name) => name);

type Facilities = typeof FACILITIES;
export const facilities = Object.fromEntries(
  Object.entries(FACILITIES).map(([facility, operations]) => [
    facility,
    client(operations, (operation) => `plugin:${facility}|${operation}`),
  ]),
) as { [Facility in keyof Facilities]: Client<Facilities[Facility]> };

// The names this client calls, as types for the tests' stand-ins and as lists for the check
// against the core's table.
export type CommandName = keyof typeof COMMANDS | keyof typeof UNANSWERED;
export type FacilityCommandName = {
  [Facility in keyof Facilities]: `plugin:${Facility}|${keyof Facilities[Facility] & string}`;
}[keyof Facilities];
export const COMMAND_NAMES: readonly string[] = Object.keys(COMMANDS);
export const UNANSWERED_NAMES: readonly string[] = Object.keys(UNANSWERED);
export const FACILITY_COMMAND_NAMES: readonly string[] = Object.entries(FACILITIES).flatMap(([facility, operations]) =>
  Object.keys(operations).map((operation) => `plugin:${facility}|${operation}`),
);
