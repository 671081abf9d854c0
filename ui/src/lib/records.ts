// The records the core's commands take and answer, in their JSON form. Times are RFC 3339 texts.
// The command client (commands.ts) names which command takes or answers which.

// Robot registry

// A robot template of the local registry, as the robot pages read it.
export interface RobotTemplate {
  id: string;
  name?: string | null;
  robot_type?: string | null;
  [field: string]: unknown;
}

export interface OwnedRobot {
  id: string;
  robot_id: string;
  nickname: string | null;
  registration_date: string;
  confirmation_date: string;
  last_active_date: string;
  created_at: string | null;
  updated_at: string | null;
  deleted_at: string | null;
}

// An owned robot with its template (null when the template is gone).
export interface OwnedRobotWithRobot {
  id: string;
  robot_id?: string;
  nickname: string | null;
  robot: RobotTemplate | null;
  [field: string]: unknown;
}

export interface AddOwnedRobotRequest {
  robot_id: string;
  nickname?: string | null;
}

// Command log and paged listings

export interface CommandLog {
  id: string;
  command: string;
  description: string | null;
  status: string;
  exit_code: number | null;
  output: string | null;
  error_message: string | null;
  robot_id: string | null;
  owned_robot_id: string | null;
  execution_time_ms: number | null;
  started_at: string;
  completed_at: string | null;
  created_at: string | null;
  updated_at: string | null;
  deleted_at: string | null;
}

export interface CommandLogWithRobot extends CommandLog {
  robot: RobotTemplate | null;
}

export interface CommandLogFilters {
  robot_id?: string | null;
  owned_robot_id?: string | null;
  status?: string | null;
  command?: string | null;
  started_after?: string | null;
  started_before?: string | null;
  completed_after?: string | null;
  completed_before?: string | null;
}

export interface PaginationParameters {
  page?: number | null;
  page_size?: number | null;
}

export interface PaginatedResult<T> {
  data: T[];
  page: number;
  page_size: number;
  total: number;
  total_pages: number;
  has_next: boolean;
  has_previous: boolean;
}

// AI model library

// A model of the local model cache as the listing answers it.
export interface AiModel {
  id: string;
  name: string;
  model_path: string;
  model_path_relative: string | null;
  [field: string]: unknown;
}

export interface AiModelSyncResult {
  added: number;
  updated: number;
  restored: number;
  removed: number;
}

// Robot link, teleoperation, inference and calibration

// How the desktop reaches a robot, and what its teleoperation child drives.
export interface RemoteConfig {
  remote_ip: string;
  remote_port: string;
  username: string;
  password: string;
  left_arm_port: string;
  right_arm_port: string;
  keyboard: string;
  fps: number;
}

export interface CameraConfig {
  camera_name: string;
  camera_type: string;
  camera_index: number;
  width: number;
  height: number;
  fps: number;
}

export interface TeleopConfig {
  nickname: string;
  robot_port: string;
  teleop_port: string;
  camera_config?: CameraConfig | null;
}

export interface RemoteTeleopConfig {
  nickname: string;
  remote_ip: string;
  left_arm_port: string;
  right_arm_port: string;
  keyboard: string;
  fps: number;
}

export interface RemoteInferenceConfig {
  nickname: string;
  remote_ip: string;
  model_path: string;
  single_task: string;
  fps: number;
  episode_time_s: number | null;
  display_data: boolean;
  display_ip: null;
  display_port: null;
  display_compressed_images: boolean;
}

export interface CalibrationConfig {
  nickname: string;
  robot_type: string;
  teleop_type: string;
  robot_port: string;
  teleop_port: string;
}

export interface RemoteCalibrationConfig {
  nickname: string;
  robot_type: string;
  full_reset: boolean;
}

export interface ConfigConfig {
  nickname: string;
  robot_type: string;
}

// A robot's hardware configuration file.
export interface HardwareConfig {
  leader_arms: Record<string, { port: string }>;
  follower_arms: Record<string, { port: string }>;
  cameras: Record<string, { type: string; camera_index: number; fps: number; width: number; height: number; color_mode: string }>;
}

export interface MotorCalibration {
  id: number;
  drive_mode: number;
  homing_offset: number;
  range_min: number;
  range_max: number;
}

// A robot's calibration: motor name to that motor's calibration.
export type Calibration = Record<string, MotorCalibration>;
// The core answers the calibration and whether the file existed before the read.
export type CalibrationAnswer = [Calibration, boolean];

// Kiosk robots and pairing

// A kiosk as discovery reports it.
export interface DiscoveredKioskRobot {
  host: string;
  robot_name: string;
  nickname: string;
  robot_type: string;
  service_port: number;
}

// What a kiosk answers to a successful pairing.
export interface PairedKioskRobot {
  token: string;
  robot_name: string;
  nickname: string;
  robot_type: string;
  service_port: number;
}

// Whether pairing is paused after wrong codes from the network, the desktop picked on the
// kiosk's screen (whose codes alone are compared), and the addresses that asked to pair lately.
export interface KioskPairingPause {
  paused: boolean;
  desktop: string | null;
  asking: string[];
  // Why pairing stays paused beyond the guessers: the kiosk cannot keep its limits on guessing.
  reason?: string | null;
}

export interface KioskPairingInfo {
  code: string;
  expires_at_ms: number;
  service_port: number;
  robot_name: string;
  nickname: string;
  robot_type: string;
}

// Device settings

export interface BatteryData {
  voltage: number;
  percent: number;
  charging: boolean;
}

// What the core's get_system_info answers.
export interface SystemInfo {
  ip_address: string;
  temperature: string;
  battery_data: BatteryData;
}

export interface WifiNetwork {
  ssid: string;
  signal_strength: number;
  security: string;
}

export interface PiCredentials {
  username: string;
  password: string;
}

// Runtime installation and updates

export interface SetupStatus {
  installed: boolean;
  missing: string[];
}

// One step's report of an installer run: the payload of "setup:progress",
// "setup:desktop-extras-progress" and "kiosk:setup-progress". status is "started", "success" or
// "error".
export interface SetupProgress {
  step: string;
  status: string;
  message?: string | null;
}

export interface LerobotUpdateStatus {
  upToDate: boolean;
  currentCommit?: string | null;
  latestCommit?: string | null;
}

export interface KioskUpdateStatus {
  updateAvailable: boolean;
  appUpdateAvailable: boolean;
  lerobotUpdateAvailable: boolean;
}

// What the self-updater answers when a newer release is published.
export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: Record<string, unknown> | null;
}
