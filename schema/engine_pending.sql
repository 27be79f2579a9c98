-- Engine commands waiting for the sender's SI: at most one per chat (a
-- later ON or OFF replaces it). The SI that takes a row deletes it in the
-- same transaction, so that a command runs once however many instances
-- share this database. The service creates this table at start when it is
-- missing (the same statement as below). Its account needs SELECT, INSERT,
-- UPDATE and DELETE here, and CREATE on the database for the start.
CREATE TABLE IF NOT EXISTS engine_pending (
  chat        VARBINARY(255) NOT NULL,  -- the sender's chat address, byte for byte
  phone       VARCHAR(64) NOT NULL,     -- the sender's phone number as looked up
  user_id     BIGINT NOT NULL,          -- tc_users.id of the sender
  device_id   BIGINT NOT NULL,
  device_name VARCHAR(128) NOT NULL,    -- tc_devices.name when asked, for the replies
  command     VARCHAR(16) NOT NULL,     -- engineStop or engineResume
  asked_at    DATETIME(3) NOT NULL,     -- UTC
  expires_at  DATETIME(3) NOT NULL,     -- UTC; an SI after it finds nothing to confirm
  PRIMARY KEY (chat)
) ENGINE=InnoDB
