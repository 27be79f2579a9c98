-- The tracking platform's tables that the service reads (read-only), with
-- the platform's usual columns. The platform owns and fills them; this copy
-- is for tests and the demo. Two columns are nullable here although the
-- platform keeps them filled (tc_users.name, tc_positions.latitude and
-- longitude), so that the rows the service must cope with can be made.
CREATE TABLE IF NOT EXISTS tc_users (
  id             INT NOT NULL AUTO_INCREMENT,
  name           VARCHAR(128) NULL,
  email          VARCHAR(128) NOT NULL DEFAULT '',
  hashedpassword VARCHAR(128) NULL,
  salt           VARCHAR(128) NULL,
  readonly       BOOLEAN NOT NULL DEFAULT FALSE,
  administrator  BOOLEAN NULL,
  map            VARCHAR(128) NULL,
  latitude       DOUBLE NOT NULL DEFAULT 0,
  longitude      DOUBLE NOT NULL DEFAULT 0,
  zoom           INT NOT NULL DEFAULT 0,
  attributes     VARCHAR(4000) NULL,
  disabled       BOOLEAN NULL DEFAULT FALSE,
  expirationtime TIMESTAMP NULL,
  devicelimit    INT NULL DEFAULT -1,
  userlimit      INT NULL DEFAULT 0,
  phone          VARCHAR(128) NULL,
  login          VARCHAR(128) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tc_devices (
  id             INT NOT NULL AUTO_INCREMENT,
  name           VARCHAR(128) NOT NULL,
  uniqueid       VARCHAR(128) NOT NULL,
  lastupdate     TIMESTAMP NULL,
  positionid     INT NULL,
  groupid        INT NULL,
  attributes     VARCHAR(4000) NULL,
  phone          VARCHAR(128) NULL,
  model          VARCHAR(128) NULL,
  contact        VARCHAR(512) NULL,
  category       VARCHAR(128) NULL,
  disabled       BOOLEAN NULL DEFAULT FALSE,
  status         CHAR(8) NULL,
  expirationtime TIMESTAMP NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniqueid (uniqueid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tc_user_device (
  userid   INT NOT NULL,
  deviceid INT NOT NULL,
  KEY user_device_user_id (userid),
  CONSTRAINT fk_user_device_userid FOREIGN KEY (userid) REFERENCES tc_users (id) ON DELETE CASCADE,
  CONSTRAINT fk_user_device_deviceid FOREIGN KEY (deviceid) REFERENCES tc_devices (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tc_positions (
  id         INT NOT NULL AUTO_INCREMENT,
  protocol   VARCHAR(128) NULL,
  deviceid   INT NOT NULL,
  servertime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  devicetime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  fixtime    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  valid      BOOLEAN NOT NULL DEFAULT TRUE,
  latitude   DOUBLE NULL,
  longitude  DOUBLE NULL,
  altitude   FLOAT NOT NULL DEFAULT 0,
  speed      FLOAT NOT NULL DEFAULT 0,
  course     FLOAT NOT NULL DEFAULT 0,
  address    VARCHAR(512) NULL,
  attributes VARCHAR(4000) NULL,
  accuracy   DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY position_deviceid_fixtime (deviceid, fixtime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
