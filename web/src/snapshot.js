// Every record from the program is checked field by field before the panel reads any of it.

const timestampPattern = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:Z|\+00:00)$/;

export const desktopStatuses = Object.freeze([
  "not_activated",
  "checking_compatibility",
  "connecting",
  "waiting_for_discord",
  "configuring",
  "configured",
  "paused",
  "update_available",
  "error",
]);

const platforms = Object.freeze(["linux", "macos", "windows"]);

// Engines disagree on fraction digits and on impossible dates, so the instant is built from the
// groups and compared back: a day or hour that does not exist comes back different.
export function isUtcTimestamp(value) {
  if (typeof value !== "string") return false;
  const match = timestampPattern.exec(value);
  if (match === null) return false;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
  const instant = new Date(Date.UTC(2000, 0, 1, hour, minute, second));
  // setUTCFullYear keeps years 0 to 99 as written, where Date.UTC would read them as 19xx.
  instant.setUTCFullYear(year, month - 1, day);
  if (Number.isNaN(instant.getTime())) return false;
  return isoSeconds(instant) === value.slice(0, 19);
}

function isoSeconds(instant) {
  const year = instant.getUTCFullYear();
  if (year < 0 || year > 9999) return "";
  return instant.toISOString().slice(0, 19);
}

const has = (record, key) => Object.prototype.hasOwnProperty.call(record, key);

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function fieldIs(record, key, test) {
  return has(record, key) && test(record[key]);
}

const isText = (value) => typeof value === "string";
const isBool = (value) => typeof value === "boolean";
const nullOr = (test) => (value) => value === null || test(value);

function isPairing(value) {
  return (
    isRecord(value) &&
    ["pairing_id", "user_code", "verification_url", "expires_at"].every((key) => fieldIs(value, key, isText))
  );
}

function isCompatibility(value) {
  return (
    isRecord(value) &&
    fieldIs(value, "checked", isBool) &&
    fieldIs(value, "supported", isBool) &&
    fieldIs(value, "platform", (platform) => platforms.includes(platform)) &&
    fieldIs(value, "arch", isText) &&
    fieldIs(value, "discord_detected", isBool) &&
    fieldIs(value, "install_type", isText) &&
    fieldIs(value, "summary", isText) &&
    fieldIs(value, "issues", (issues) => Array.isArray(issues) && issues.every(isText))
  );
}

function isAccount(value) {
  return isRecord(value) && fieldIs(value, "email", isText) && fieldIs(value, "lease_expires_at", nullOr(isUtcTimestamp));
}

export function isDesktopSnapshot(value) {
  return (
    isRecord(value) &&
    fieldIs(value, "app_version", isText) &&
    fieldIs(value, "server_time", nullOr(isUtcTimestamp)) &&
    fieldIs(value, "status", (status) => desktopStatuses.includes(status)) &&
    fieldIs(value, "status_label", isText) &&
    fieldIs(value, "status_detail", isText) &&
    ["healthy", "automatic", "start_at_login", "relaunch_notice_acked"].every((key) => fieldIs(value, key, isBool)) &&
    fieldIs(value, "pairing", nullOr(isPairing)) &&
    fieldIs(value, "compatibility", isCompatibility) &&
    fieldIs(value, "account", nullOr(isAccount)) &&
    fieldIs(value, "policy_notice", nullOr(isText)) &&
    fieldIs(value, "error_code", nullOr(isText))
  );
}
