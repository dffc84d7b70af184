-- Tables of orvoserver. Each statement is safe to run again (IF NOT EXISTS /
-- INSERT IGNORE). Texts compare byte for byte (utf8mb4_nopad_bin): user IDs,
-- addresses and property names are matched exactly, trailing blanks included.
-- One statement per ";" at a line end; no ";" inside a statement.

-- Dynamic settings, name/value; read once at start.
CREATE TABLE IF NOT EXISTS `global_props` (
  `name` VARCHAR(128) NOT NULL,
  `value` TEXT NULL,
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Start-up stores a generated key by updating this row, so it must exist.
INSERT IGNORE INTO `global_props` (`name`, `value`) VALUES ('file_encryption_key', '');

-- Accounts. ui_ancestor holds the user state document as JSON text; it may be
-- empty or unreadable (the server then uses the default document), so the
-- column carries no JSON check.
CREATE TABLE IF NOT EXISTS `user_info` (
  `seq` BIGINT NOT NULL AUTO_INCREMENT,
  `ui_userid` VARCHAR(128) NOT NULL,
  `ui_name` VARCHAR(255) NOT NULL DEFAULT '',
  `salt` VARCHAR(255) NOT NULL DEFAULT '',
  `ui_passwd` VARCHAR(128) NOT NULL DEFAULT '',
  `pwd_inital_yn` CHAR(1) NOT NULL DEFAULT 'Y',
  `pwd_changed_date` DATETIME NULL,
  `ui_ancestor` TEXT NULL,
  `totp_secret_key` VARCHAR(128) NULL,
  `ui_totp_regdate` DATETIME NULL,
  PRIMARY KEY (`seq`),
  UNIQUE KEY `uk_user_info_userid` (`ui_userid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Workstations, one per IPv4 address and hardware address.
CREATE TABLE IF NOT EXISTS `device_info` (
  `seq` BIGINT NOT NULL AUTO_INCREMENT,
  `ip` VARCHAR(64) NOT NULL,
  `mac_address` VARCHAR(64) NOT NULL,
  `agent_ver` VARCHAR(255) NOT NULL DEFAULT '',
  `os` VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (`seq`),
  UNIQUE KEY `uk_device_info_ip_mac` (`ip`, `mac_address`),
  KEY `ix_device_info_mac` (`mac_address`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Which user may work from which device; session_id is the registered
-- session of that pair.
CREATE TABLE IF NOT EXISTS `orvo_allow_device` (
  `seq` BIGINT NOT NULL AUTO_INCREMENT,
  `user_seq` BIGINT NOT NULL,
  `device_seq` BIGINT NOT NULL,
  `session_id` VARCHAR(128) NOT NULL DEFAULT '',
  `moddate` DATETIME NULL,
  PRIMARY KEY (`seq`),
  UNIQUE KEY `uk_orvo_allow_device_user_device` (`user_seq`, `device_seq`),
  KEY `ix_orvo_allow_device_device` (`device_seq`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Allowed applications per device. app_path, hash and folder are compared
-- by the server ignoring letter case; active counts when it contains "true".
CREATE TABLE IF NOT EXISTS `orvo_allow_app` (
  `seq` BIGINT NOT NULL AUTO_INCREMENT,
  `device_seq` BIGINT NOT NULL,
  `app_path` VARCHAR(1024) NOT NULL,
  `hash` VARCHAR(128) NOT NULL DEFAULT '',
  `folder` VARCHAR(1024) NOT NULL DEFAULT '',
  `mode` VARCHAR(16) NOT NULL DEFAULT '',
  `active` VARCHAR(16) NOT NULL DEFAULT '',
  PRIMARY KEY (`seq`),
  KEY `ix_orvo_allow_app_device` (`device_seq`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Audit events: code, the user and address concerned, the detail as compact
-- JSON, and the event time.
CREATE TABLE IF NOT EXISTS `event_log` (
  `seq` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` VARCHAR(255) NOT NULL DEFAULT '',
  `ip` VARCHAR(255) NOT NULL DEFAULT '',
  `el_type` VARCHAR(32) NOT NULL,
  `el_desc` MEDIUMTEXT NOT NULL,
  `regdate` DATETIME NOT NULL,
  PRIMARY KEY (`seq`),
  KEY `ix_event_log_regdate` (`regdate`),
  KEY `ix_event_log_type_regdate` (`el_type`, `regdate`),
  KEY `ix_event_log_userid_regdate` (`userid`, `regdate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Client installation packages; `default` = 'Y' marks the one handed out
-- for a platform (type ORVO_LINUX or ORVO_WINDOW).
CREATE TABLE IF NOT EXISTS `smart_upgrade` (
  `seq` BIGINT NOT NULL AUTO_INCREMENT,
  `type` VARCHAR(32) NOT NULL,
  `version` VARCHAR(64) NOT NULL,
  `package_name` VARCHAR(255) NOT NULL,
  `process_hash` VARCHAR(128) NOT NULL DEFAULT '',
  `real_file_path` VARCHAR(4096) NOT NULL,
  `default` CHAR(1) NOT NULL DEFAULT 'N',
  PRIMARY KEY (`seq`),
  UNIQUE KEY `uk_smart_upgrade_type_version` (`type`, `version`),
  KEY `ix_smart_upgrade_type_default` (`type`, `default`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
