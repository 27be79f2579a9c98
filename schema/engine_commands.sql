-- Engine commands (ON and OFF sent to the tracking server, when the
-- TRACKING_API_* settings turn them on): one row per decision about one,
-- for operators to read back who asked what of which vehicle and what came
-- of it. The service creates this table at start when it is missing (the
-- same statement as below) and only ever adds rows; removing old ones is
-- the operators' call. Its account needs SELECT and INSERT here, and CREATE
-- on the database for the start.
CREATE TABLE IF NOT EXISTS engine_commands (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,  -- decision order
  decided_at  DATETIME(3) NOT NULL,                     -- UTC
  chat        VARBINARY(255) NOT NULL,                  -- the sender's chat address, byte for byte
  phone       VARCHAR(64) NOT NULL,                     -- the sender's phone number as looked up
  user_id     BIGINT NULL,                              -- tc_users.id; NULL: not a registered user
  device_id   BIGINT NOT NULL,                          -- the device ID the sender gave
  command     VARCHAR(16) NOT NULL,                     -- engineStop (OFF) or engineResume (ON)
  -- asked, confirmed, sent, queued, unsupported, refused_not_owner,
  -- refused_moving, refused_rate, expired or failed (see the README)
  outcome     VARCHAR(24) NOT NULL,
  http_status SMALLINT NULL,                            -- the tracking server's answer, when one came
  PRIMARY KEY (id),
  KEY chat_time (chat, decided_at),
  KEY decided_at (decided_at)
) ENGINE=InnoDB
